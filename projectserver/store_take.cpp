// Handing copies out and taking results back: the two changes that servers
// sharing one database race for, each one transaction.
#include <algorithm>

#include "projectserver/store.h"
#include "projectserver/store_internal.h"
#include "projectserver/unit_ticket.h"

namespace {

UploadVerdict Failed(const std::string& error) {
  return {0, 0, error};
}

bool Overdue(int64_t due, int64_t now) {
  return due > 0 && now > due;
}

}  // namespace

std::string Store::NoteUser(uint64_t user, std::string_view name, std::string_view team,
                            bool* issued) {
  std::vector<SqlRow> rows;
  // Only the user's own requests get here, so its name and team are what
  // they say; an ID never issued is not a volunteer.
  std::string error = db_->Run(
      "UPDATE users SET name = $2, team = $3 WHERE id = $1 RETURNING id",
      {SqlInt(Signed(user)), SqlText(name), SqlText(team)}, &rows);
  *issued = error.empty() && !rows.empty();
  return error;
}

std::string Store::HandOut(const WorkHost& host, int64_t now, HandedUnit* unit,
                           HandOutcome* outcome) {
  *unit = {};
  *outcome = HandOutcome::NoneFree;
  SqlTransaction transaction(*db_);
  std::string error = transaction.Begin();
  bool issued = false;
  if (error.empty()) error = NoteUser(host.user, host.userName, host.team, &issued);
  if (!error.empty()) return error;
  if (!issued) {
    *outcome = HandOutcome::UnknownUser;
    return "";
  }
  error = LapseOverdue(now);
  if (error.empty()) error = HostMayTake(host, now, outcome);
  // A host refused still has its name and the lapsed hand-outs kept.
  if (error.empty() && *outcome != HandOutcome::NoneFree) return transaction.Commit();

  // The oldest unit wanting a copy that this user never had; an unticketed
  // one only while the host holds no other unticketed hand-out of its core
  // that a result could still be matched to, so that its result is never
  // ambiguous.
  const SqlValue user = SqlInt(Signed(host.user));
  std::vector<SqlRow> rows;
  if (error.empty()) error = db_->Run(
      std::string(
          "SELECT number, core, payload, deadline, name, ticketed, adaptive, quorum "
          "FROM units u "
          "WHERE state = 'queued' AND NOT EXISTS (SELECT 1 FROM handouts h WHERE "
          "h.unit = u.number AND h.user_id = $1) AND (u.ticketed = 1 OR NOT EXISTS "
          "(SELECT 1 FROM handouts h WHERE h.user_id = $1 AND h.machine = $2 AND "
          "h.closed = 0 AND h.ticket IS NULL AND h.core = u.core AND (h.due_at = 0 OR "
          "2 * h.due_at - h.handed_at >= $3))) ORDER BY number LIMIT 1") +
          db_->dialect().skipLocked,
      {user, SqlInt(host.machine), SqlInt(now)}, &rows);
  // With no copy to hand out, the name and the lapsed hand-outs still stand.
  if (error.empty() && rows.empty()) return transaction.Commit();
  if (!error.empty()) return error;
  SqlRow& r = rows[0];
  const int64_t number = r[0].integer;
  const int64_t deadline = r[3].integer;
  const int64_t due = deadline > 0 ? now + deadline : 0;
  std::string ticket, digest;
  if (r[5].integer != 0) error = MakeTicket(static_cast<uint64_t>(number), &ticket, &digest);
  if (error.empty()) {
    error = db_->Run(
        "INSERT INTO handouts (unit, user_id, machine, core, handed_at, due_at, ticket) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {SqlInt(number), user, SqlInt(host.machine), SqlInt(r[1].integer), SqlInt(now),
         SqlInt(due), ticket.empty() ? SqlValue{} : SqlBlob(digest)},
        nullptr);
  }
  // An adaptive unit's first copy decides how many more it needs.
  int64_t wanted = -1;
  if (error.empty() && r[6].integer > 0 && r[7].integer == 0)
    error = DecideQuorum(number, r[6].integer, host, &wanted);
  if (error.empty() && wanted < 0) {
    error = db_->Run(
        "UPDATE units SET wanted = wanted - 1, state = CASE WHEN wanted > 1 THEN "
        "'queued' ELSE 'out' END WHERE number = $1",
        {SqlInt(number)}, nullptr);
  }
  if (error.empty()) error = transaction.Commit();
  if (!error.empty()) return error;
  *unit = {static_cast<uint64_t>(number), static_cast<uint32_t>(r[1].integer),
           ticket + r[2].bytes, static_cast<int32_t>(deadline), std::move(r[4].bytes)};
  *outcome = HandOutcome::Handed;
  return "";
}

std::string Store::HostMayTake(const WorkHost& host, int64_t now, HandOutcome* outcome) {
  const SqlValue user = SqlInt(Signed(host.user));
  const SqlValue machine = SqlInt(host.machine);
  std::vector<SqlRow> rows;
  // A hand-out past its deadline is held no longer, lapsed yet or not:
  // another copy may go out in its place. The user's hosts share its
  // limit and its slowing down: the client chooses its machine number.
  std::string error = db_->Run(
      "SELECT COALESCE(SUM(CASE WHEN machine = $2 THEN 1 ELSE 0 END), 0), COUNT(*), "
      "COALESCE((SELECT MAX(slowed) FROM hosts WHERE user_id = $1), 0) FROM handouts "
      "WHERE user_id = $1 AND closed = 0 AND lapsed = 0 AND (due_at = 0 OR due_at >= $3)",
      {user, machine, SqlInt(now)}, &rows);
  if (!error.empty() || rows.empty()) return error;
  if (rows[0][0].integer >= openPerHost_) {
    *outcome = HandOutcome::HostFull;
    return "";
  }
  if (rows[0][1].integer >= openPerUser_) {
    *outcome = HandOutcome::UserFull;
    return "";
  }
  if (rows[0][2].integer == 0) return "";
  // Only a slowed host's hand-outs are searched for the latest; a host
  // that never had one (NULL) may have one now.
  error = db_->Run("SELECT MAX(handed_at) FROM handouts WHERE user_id = $1 AND machine = $2",
                   {user, machine}, &rows);
  if (error.empty() && !rows.empty() && rows[0][0].kind != SqlValue::Kind::Null &&
      rows[0][0].integer > now - kSlowedSeconds)
    *outcome = HandOutcome::HostSlowed;
  return error;
}

std::string Store::DecideQuorum(int64_t unit, int64_t adaptive, const WorkHost& host,
                                int64_t* wanted) {
  std::vector<SqlRow> rows;
  std::string error =
      db_->Run("SELECT streak FROM hosts WHERE user_id = $1 AND machine = $2",
               {SqlInt(Signed(host.user)), SqlInt(host.machine)}, &rows);
  if (!error.empty()) return error;
  const int64_t record = rows.empty() ? 0 : rows[0][0].integer;
  // The longer a host's record, the rarer its checks; never none.
  const bool alone =
      record >= kTrustAfter &&
      draw_() >= std::max(kLeastSpotChecks, static_cast<double>(kTrustAfter) / record);
  const int64_t quorum = alone ? 1 : adaptive;
  *wanted = quorum - 1;
  return db_->Run(
      "UPDATE units SET quorum = $2, wanted = $3, state = $4 WHERE number = $1",
      {SqlInt(unit), SqlInt(quorum), SqlInt(*wanted),
       SqlText(*wanted > 0 ? "queued" : "out")},
      nullptr);
}

UploadVerdict Store::TakeResult(const ResultUpload& upload, int64_t now) {
  if (upload.declaredSize == 0) return {450, 0, "size-zero"};
  if (upload.bytes.size() != upload.declaredSize) return {454, 0, "size-differs"};
  SqlTransaction transaction(*db_);
  std::string error = transaction.Begin();
  if (!error.empty()) return Failed(error);
  Ticket ticket{};
  UploadVerdict verdict = ReadTicket(upload.bytes, &ticket) ? JudgeTicketed(upload, now)
                                                            : JudgeUnticketed(upload, now);
  if (verdict.code != 0) error = transaction.Commit();
  // Nothing is answered before the commit: a 400 means the result is kept.
  return error.empty() ? verdict : Failed(error);
}

UploadVerdict Store::JudgeTicketed(const ResultUpload& upload, int64_t now) {
  Ticket ticket{};
  ReadTicket(upload.bytes, &ticket);
  std::vector<SqlRow> rows;
  std::string error = db_->Run(
      std::string("SELECT id, user_id, machine, core, due_at, closed, lapsed FROM "
                  "handouts WHERE unit = $1 AND ticket = $2") +
          db_->dialect().forUpdate,
      {SqlInt(Signed(ticket.unit)), SqlBlob(ticket.digest)}, &rows);
  if (!error.empty()) return Failed(error);
  if (rows.empty()) return {404, 0, "unknown-ticket"};
  const SqlRow& h = rows[0];
  if (static_cast<uint64_t>(h[1].integer) != upload.user || h[2].integer != upload.machine)
    return {434, ticket.unit, "ticket-of-another-host"};
  if (h[5].integer != 0) return {434, ticket.unit, "already-returned"};
  if (h[3].integer != upload.core) return {430, ticket.unit, "ticket-of-another-core"};
  if (h[6].integer != 0 || Overdue(h[4].integer, now))
    return Late(h[0].integer, ticket.unit, h[6].integer != 0, now);
  return Accept(h[0].integer, ticket.unit, upload, upload.bytes.substr(kTicketSize), now);
}

UploadVerdict Store::JudgeUnticketed(const ResultUpload& upload, int64_t now) {
  const SqlValue user = SqlInt(Signed(upload.user));
  const SqlValue machine = SqlInt(upload.machine);
  std::vector<SqlRow> rows;
  // The same bytes taken before from this host: a second sending of a
  // result whose 400 never arrived.
  std::string error = db_->Run(
      "SELECT r.unit, r.bytes FROM results r JOIN units u ON u.number = r.unit WHERE "
      "r.user_id = $1 AND r.machine = $2 AND r.hash = $3 AND u.ticketed = 0",
      {user, machine, SqlInt(HashBytes(upload.bytes))}, &rows);
  if (!error.empty()) return Failed(error);
  for (const SqlRow& r : rows) {
    if (r[1].bytes == upload.bytes)
      return {434, static_cast<uint64_t>(r[0].integer), "same-result-taken"};
  }
  // Every unticketed hand-out of the host that this result could answer: a
  // late one too, for as long again as its deadline, so that a late result
  // never lands on another unit.
  error = db_->Run(std::string("SELECT id, unit, core, due_at, lapsed FROM handouts "
                               "WHERE user_id = $1 AND machine = $2 AND closed = 0 AND "
                               "ticket IS NULL AND (due_at = 0 OR 2 * due_at - "
                               "handed_at >= $3) ORDER BY id") +
                       db_->dialect().forUpdate,
                   {user, machine, SqlInt(now)}, &rows);
  if (!error.empty()) return Failed(error);
  const SqlRow* match = nullptr;
  int matching = 0;
  for (const SqlRow& r : rows) {
    if (r[2].integer != upload.core) continue;
    ++matching;
    match = &r;
  }
  if (matching > 1) return {404, 0, "more-than-one-hand-out-could-match"};
  if (match == nullptr) {
    return rows.empty() ? UploadVerdict{404, 0, "no-open-unit"}
                        : UploadVerdict{430, 0, "no-open-unit-of-this-core"};
  }
  const SqlRow& h = *match;
  const uint64_t unit = static_cast<uint64_t>(h[1].integer);
  if (h[4].integer != 0 || Overdue(h[3].integer, now))
    return Late(h[0].integer, unit, h[4].integer != 0, now);
  return Accept(h[0].integer, unit, upload, upload.bytes, now);
}

UploadVerdict Store::Late(int64_t handout, uint64_t unit, bool lapsed, int64_t now) {
  std::string error = db_->Run("UPDATE handouts SET closed = 1, lapsed = 1 WHERE id = $1",
                               {SqlInt(handout)}, nullptr);
  // Not lapsed yet: its unit may now want another copy in its place.
  if (error.empty() && !lapsed) error = Settle(Signed(unit), now);
  if (!error.empty()) return Failed(error);
  return {440, unit, "deadline-passed"};
}

UploadVerdict Store::Accept(int64_t handout, uint64_t unit, const ResultUpload& upload,
                            std::string_view bytes, int64_t now) {
  // The unit's row is locked before its results are grouped, so that two
  // results of one unit taken at once on two connections meet in one
  // grouping instead of each starting a group the other never sees.
  std::vector<SqlRow> locked;
  std::string error = db_->Run(
      std::string("SELECT number FROM units WHERE number = $1") + db_->dialect().forUpdate,
      {SqlInt(Signed(unit))}, &locked);
  bool issued = false;
  if (error.empty()) error = NoteUser(upload.user, upload.userName, upload.team, &issued);
  std::vector<SqlRow> rows;
  const int64_t hash = HashBytes(bytes);
  if (error.empty()) {
    error = db_->Run(
        "INSERT INTO results (unit, user_id, machine, bytes, hash, accepted_at, verdict) "
        "VALUES ($1, $2, $3, $4, $5, $6, 'pending') RETURNING id",
        {SqlInt(Signed(unit)), SqlInt(Signed(upload.user)), SqlInt(upload.machine),
         SqlBlob(bytes), SqlInt(hash), SqlInt(now)},
        &rows);
  }
  if (error.empty()) {
    error = db_->Run("UPDATE handouts SET closed = 1 WHERE id = $1", {SqlInt(handout)},
                     nullptr);
  }
  if (error.empty()) error = Group(rows.at(0)[0].integer, Signed(unit), bytes, hash);
  if (error.empty()) error = Settle(Signed(unit), now);
  if (!error.empty()) return Failed(error);
  return {400, unit, "taken"};
}
