// Handing units out and taking results back: the two changes that servers
// sharing one database race for, each one transaction.
#include "projectserver/store.h"

namespace {

int64_t Signed(uint64_t v) {
  return static_cast<int64_t>(v);
}

// FNV-1a: finds a result sent twice without comparing every stored result;
// equal hashes are confirmed byte by byte.
int64_t HashBytes(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return static_cast<int64_t>(h);
}

UploadVerdict Failed(const std::string& error) {
  return {0, 0, error};
}

}  // namespace

std::string Store::HandOut(uint64_t user, uint32_t machine, int64_t now, HandedUnit* unit,
                           bool* found) {
  *unit = {};
  *found = false;
  SqlTransaction transaction(*db_);
  std::string error = transaction.Begin();
  if (!error.empty()) return error;
  std::vector<SqlRow> rows;
  // A unit out past its deadline (or found late) goes first, being the older
  // work; then the oldest queued one. Each is one index lookup: a single
  // query joining both cases with OR walks every unit ever handed out.
  const std::string columns = "SELECT number, core, payload, deadline, name FROM units ";
  const std::string oldestFirst =
      std::string(" ORDER BY number LIMIT 1") + db_->dialect().skipLocked;
  error = db_->Run(
      columns + "WHERE state IN ('out', 'expired') AND due_at > 0 AND due_at < $1" +
          oldestFirst,
      {SqlInt(now)}, &rows);
  if (error.empty() && rows.empty())
    error = db_->Run(columns + "WHERE state = 'queued'" + oldestFirst, {}, &rows);
  if (!error.empty() || rows.empty()) return error;
  const SqlRow& r = rows[0];
  const int64_t number = r[0].integer;
  const int64_t deadline = r[3].integer;
  const int64_t due = deadline > 0 ? now + deadline : 0;
  error = db_->Run(
      "UPDATE units SET state = 'out', user_id = $2, machine = $3, handed_at = $4, "
      "due_at = $5 WHERE number = $1",
      {SqlInt(number), SqlInt(Signed(user)), SqlInt(machine), SqlInt(now), SqlInt(due)},
      nullptr);
  if (error.empty()) {
    error = db_->Run(
        "INSERT INTO handouts (unit, user_id, machine, core, handed_at, due_at) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        {SqlInt(number), SqlInt(Signed(user)), SqlInt(machine), SqlInt(r[1].integer),
         SqlInt(now), SqlInt(due)},
        nullptr);
  }
  if (error.empty()) error = transaction.Commit();
  if (!error.empty()) return error;
  *unit = {static_cast<uint64_t>(number), static_cast<uint32_t>(r[1].integer),
           std::move(rows[0][2].bytes), static_cast<int32_t>(deadline),
           std::move(rows[0][4].bytes)};
  *found = true;
  return "";
}

UploadVerdict Store::TakeResult(const ResultUpload& upload, int64_t now) {
  if (upload.declaredSize == 0) return {450, 0, "size-zero"};
  if (upload.bytes.size() != upload.declaredSize) return {454, 0, "size-differs"};
  SqlTransaction transaction(*db_);
  std::string error = transaction.Begin();
  if (!error.empty()) return Failed(error);
  UploadVerdict verdict = Judge(upload, now);
  if (verdict.code != 0) error = transaction.Commit();
  // Nothing is answered before the commit: a 400 means the result is kept.
  return error.empty() ? verdict : Failed(error);
}

UploadVerdict Store::Judge(const ResultUpload& upload, int64_t now) {
  const SqlValue user = SqlInt(Signed(upload.user));
  const SqlValue machine = SqlInt(upload.machine);
  const int64_t hash = HashBytes(upload.bytes);
  std::vector<SqlRow> rows;

  // The same bytes taken before from this host: a second sending of a
  // result whose 400 never arrived.
  std::string error = db_->Run(
      "SELECT unit, bytes FROM results WHERE user_id = $1 AND machine = $2 AND hash = $3",
      {user, machine, SqlInt(hash)}, &rows);
  if (!error.empty()) return Failed(error);
  for (const SqlRow& r : rows) {
    if (r[1].bytes == upload.bytes)
      return {434, static_cast<uint64_t>(r[0].integer), "same-result-taken"};
  }

  // The host's open hand-outs of this core, oldest first: the first within
  // its deadline takes the result; else the first past it answers.
  error = db_->Run(std::string("SELECT h.id, h.unit, h.due_at, u.state FROM handouts h "
                               "JOIN units u ON u.number = h.unit WHERE h.user_id = $1 "
                               "AND h.machine = $2 AND h.core = $3 AND h.closed = 0 "
                               "ORDER BY h.id") +
                       db_->dialect().forUpdate,
                   {user, machine, SqlInt(upload.core)}, &rows);
  if (!error.empty()) return Failed(error);
  const SqlRow* late = nullptr;
  for (const SqlRow& r : rows) {
    const bool inTime = r[2].integer == 0 || now <= r[2].integer;
    if (inTime && r[3].bytes != "done")
      return Accept(r[0].integer, r[1].integer, upload, hash, now);
    if (late == nullptr) late = &r;
  }
  if (late != nullptr) {
    const int64_t handout = (*late)[0].integer;
    const int64_t unit = (*late)[1].integer;
    const bool done = (*late)[3].bytes == "done";
    error = db_->Run("UPDATE handouts SET closed = 1 WHERE id = $1", {SqlInt(handout)},
                     nullptr);
    // Still this host's: nobody holds it now.
    if (error.empty() && !done) {
      error = db_->Run(
          "UPDATE units SET state = 'expired' WHERE number = $1 AND state = 'out' AND "
          "user_id = $2 AND machine = $3",
          {SqlInt(unit), user, machine}, nullptr);
    }
    if (!error.empty()) return Failed(error);
    if (done) return {434, static_cast<uint64_t>(unit), "returned-by-another-host"};
    return {440, static_cast<uint64_t>(unit), "deadline-passed"};
  }

  error = db_->Run(
      "SELECT COUNT(*) FROM handouts WHERE user_id = $1 AND machine = $2 "
      "AND closed = 0",
      {user, machine}, &rows);
  if (!error.empty()) return Failed(error);
  if (!rows.empty() && rows[0][0].integer > 0)
    return {430, 0, "no-open-unit-of-this-core"};
  return {404, 0, "no-open-unit"};
}

UploadVerdict Store::Accept(int64_t handout, uint64_t unit, const ResultUpload& upload,
                            int64_t hash, int64_t now) {
  std::string error = db_->Run(
      "INSERT INTO results (unit, user_id, machine, user_name, team, bytes, hash, "
      "accepted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {SqlInt(Signed(unit)), SqlInt(Signed(upload.user)), SqlInt(upload.machine),
       SqlText(upload.userName), SqlText(upload.team), SqlBlob(upload.bytes),
       SqlInt(hash), SqlInt(now)},
      nullptr);
  if (error.empty()) {
    error = db_->Run("UPDATE units SET state = 'done' WHERE number = $1",
                     {SqlInt(Signed(unit))}, nullptr);
  }
  if (error.empty()) {
    error = db_->Run("UPDATE handouts SET closed = 1 WHERE id = $1", {SqlInt(handout)},
                     nullptr);
  }
  if (!error.empty()) return Failed(error);
  return {400, unit, "taken"};
}
