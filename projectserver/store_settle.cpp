// Settling a unit from the results it holds: grouping results that agree,
// choosing the canonical result once a group reaches the quorum, judging
// every result, and deciding how many more copies go out.
#include <algorithm>
#include <map>

#include "projectserver/store.h"
#include "projectserver/store_internal.h"

namespace {

// Hand-outs lapsed per work request: enough to keep up with the requests
// that find units past their deadline, few enough to keep a request short.
constexpr int kLapsedPerRequest = 16;

struct UnitResult {
  int64_t id, group, user, machine;  // group 0: not compared yet
  std::string verdict;
};

}  // namespace

std::string Store::LapseOverdue(int64_t now) {
  std::vector<SqlRow> rows;
  std::string error = db_->Run(
      std::string("SELECT id, unit FROM handouts WHERE closed = 0 AND lapsed = 0 AND "
                  "due_at > 0 AND due_at < $1 ORDER BY due_at LIMIT ") +
          std::to_string(kLapsedPerRequest) + db_->dialect().skipLocked,
      {SqlInt(now)}, &rows);
  for (size_t i = 0; error.empty() && i < rows.size(); ++i) {
    error = db_->Run("UPDATE handouts SET lapsed = 1 WHERE id = $1", {rows[i][0]},
                     nullptr);
    if (error.empty()) error = Settle(rows[i][1].integer, now);
  }
  return error;
}

std::string Store::Group(int64_t result, int64_t unit, std::string_view bytes,
                         int64_t hash) {
  std::vector<SqlRow> rows;
  std::string error =
      db_->Run("SELECT compare, (SELECT COUNT(*) FROM results r WHERE r.unit = $1) FROM "
               "units WHERE number = $1",
               {SqlInt(unit)}, &rows);
  if (!error.empty() || rows.empty()) return error;
  // The lab's program judges the result later, outside any transaction,
  // unless there is nothing to compare it with.
  if (!rows[0][0].bytes.empty() && rows[0][1].integer > 1) return "";
  int64_t group = result;
  if (rows[0][0].bytes.empty()) {
    error = db_->Run(
        "SELECT id, bytes FROM results WHERE unit = $1 AND id = grp AND hash = $2 AND "
        "id <> $3 ORDER BY id",
        {SqlInt(unit), SqlInt(hash), SqlInt(result)}, &rows);
    if (!error.empty()) return error;
    for (const SqlRow& r : rows) {
      if (r[1].bytes == bytes) {
        group = r[0].integer;
        break;
      }
    }
  }
  return db_->Run("UPDATE results SET grp = $2 WHERE id = $1",
                  {SqlInt(result), SqlInt(group)}, nullptr);
}

std::string Store::Judge(int64_t result, int64_t user, int64_t machine,
                         const char* verdict, int64_t credit, bool confirmed,
                         int64_t now) {
  std::string error =
      db_->Run("UPDATE results SET verdict = $2, credit = $3 WHERE id = $1",
               {SqlInt(result), SqlText(verdict), SqlInt(credit)}, nullptr);
  const std::string v = verdict;
  if (!error.empty() || (v != "valid" && v != "invalid")) return error;
  const bool valid = v == "valid";
  // With v 1 for valid and 0 for invalid: a valid result confirmed by
  // another host's lengthens the record (one that stood alone proves
  // nothing), an invalid one ends it, stamps its time and slows the host
  // down until a valid one.
  const int64_t step = valid && confirmed ? 1 : 0;
  // The host's credit is kept here too, in the same statement, so that the
  // public pages sum hosts rather than every result.
  return db_->Run(
      "INSERT INTO hosts (user_id, machine, streak, valid, invalid, last_invalid_at, "
      "credit, slowed) VALUES ($1, $2, $6, $3, $4, $5, $7, $8) ON CONFLICT (user_id, "
      "machine) DO UPDATE SET streak = (hosts.streak + $6) * $3, valid = hosts.valid + $3, "
      "invalid = hosts.invalid + $4, last_invalid_at = hosts.last_invalid_at * $3 + $5, "
      "credit = hosts.credit + $7, slowed = $8",
      {SqlInt(user), SqlInt(machine), SqlInt(valid ? 1 : 0), SqlInt(valid ? 0 : 1),
       SqlInt(valid ? 0 : now), SqlInt(step), SqlInt(valid ? credit : 0),
       SqlInt(valid ? 0 : 1)},
      nullptr);
}

std::string Store::Settle(int64_t unit, int64_t now) {
  std::vector<SqlRow> u, rows, liveRows;
  std::string error = db_->Run(
      std::string("SELECT state, quorum, max_copies, credit, canonical, adaptive FROM "
                  "units WHERE number = $1") +
          db_->dialect().forUpdate,
      {SqlInt(unit)}, &u);
  if (error.empty())
    error = db_->Run(
        "SELECT id, COALESCE(grp, 0), user_id, machine, verdict FROM results WHERE "
        "unit = $1 ORDER BY id",
        {SqlInt(unit)}, &rows);
  if (error.empty())
    error = db_->Run(
        "SELECT COUNT(*) FROM handouts WHERE unit = $1 AND closed = 0 AND lapsed = 0",
        {SqlInt(unit)}, &liveRows);
  if (!error.empty() || u.empty()) return error;
  std::string state = u[0][0].bytes;
  int64_t quorum = u[0][1].integer;
  const int64_t maxCopies = u[0][2].integer;
  const int64_t credit = u[0][3].integer;
  std::vector<UnitResult> results;
  std::map<int64_t, int64_t> sizes;  // group -> members
  int64_t unchecked = 0;
  for (const SqlRow& r : rows) {
    results.push_back({r[0].integer, r[1].integer, r[2].integer, r[3].integer,
                       r[4].bytes});
    if (r[1].integer == 0) {
      ++unchecked;
    } else {
      ++sizes[r[1].integer];
    }
  }
  // The largest group; of equal ones, the first formed.
  int64_t best = 0, bestSize = 0;
  for (auto [group, size] : sizes) {
    if (size > bestSize) best = group, bestSize = size;
  }
  // An adaptive unit whose every copy lapsed before a result came is
  // decided again by the host that takes it next; an undecided one wants
  // that one copy.
  const int64_t live = liveRows[0][0].integer;
  if (u[0][5].integer > 0 && results.empty() && live == 0) quorum = 0;
  int64_t canonicalGroup = 0;
  if (state == "done") {
    for (const UnitResult& r : results) {
      if (r.id == u[0][4].integer) canonicalGroup = r.group;
    }
  } else if (state != "failed" && quorum > 0 && bestSize >= quorum) {
    state = "done";
    canonicalGroup = best;
  }
  int64_t wanted = 0;
  if (quorum == 0) {
    wanted = live == 0 ? 1 : 0;
    state = wanted > 0 ? "queued" : "out";
  } else if (state != "done" && state != "failed") {
    const int64_t count = static_cast<int64_t>(results.size());
    wanted = std::max<int64_t>(
        0, std::min(quorum - bestSize - unchecked, maxCopies - count) - live);
    if (count >= maxCopies && unchecked == 0 && live == 0) {
      state = "failed";
    } else {
      state = wanted > 0 ? "queued" : "out";
    }
  }
  // Each compared result still pending gets its verdict.
  for (const UnitResult& r : results) {
    if (r.group == 0 || r.verdict != "pending") continue;
    if (state == "done") {
      const bool valid = r.group == canonicalGroup;
      error = Judge(r.id, r.user, r.machine, valid ? "valid" : "invalid",
                    valid ? credit : 0, sizes[canonicalGroup] >= 2, now);
    } else if (state == "failed") {
      error = Judge(r.id, r.user, r.machine, "inconclusive", 0, false, now);
    }
    if (!error.empty()) return error;
  }
  // A group's number is its first result's id, which becomes canonical.
  return db_->Run(
      "UPDATE units SET state = $2, wanted = $3, canonical = $4, quorum = $5 WHERE "
      "number = $1",
      {SqlInt(unit), SqlText(state), SqlInt(wanted),
       canonicalGroup != 0 ? SqlInt(canonicalGroup) : SqlValue{}, SqlInt(quorum)},
      nullptr);
}

std::string Store::NextUnchecked(uint64_t after, UncheckedResult* result, bool* found) {
  *result = {};
  *found = false;
  std::vector<SqlRow> rows;
  // A result waits for the older unchecked ones of its unit, whose groups it
  // must be compared with.
  std::string error = db_->Run(
      "SELECT r.id, r.unit, u.compare, r.bytes FROM results r JOIN units u ON u.number "
      "= r.unit WHERE r.grp IS NULL AND r.id > $1 AND NOT EXISTS (SELECT 1 FROM "
      "results e WHERE e.unit = r.unit AND e.grp IS NULL AND e.id < r.id) ORDER BY "
      "r.id LIMIT 1",
      {SqlInt(Signed(after))}, &rows);
  if (!error.empty() || rows.empty()) return error;
  UncheckedResult next{static_cast<uint64_t>(rows[0][0].integer),
                       static_cast<uint64_t>(rows[0][1].integer),
                       std::move(rows[0][2].bytes), std::move(rows[0][3].bytes), {}};
  error = db_->Run(
      "SELECT id, bytes FROM results WHERE unit = $1 AND id = grp ORDER BY id",
      {SqlInt(Signed(next.unit))}, &rows);
  if (!error.empty()) return error;
  for (SqlRow& r : rows)
    next.groups.emplace_back(static_cast<uint64_t>(r[0].integer), std::move(r[1].bytes));
  *result = std::move(next);
  *found = true;
  return "";
}

std::string Store::RecordAgreement(uint64_t result, uint64_t group, int64_t now) {
  SqlTransaction transaction(*db_);
  std::string error = transaction.Begin();
  std::vector<SqlRow> rows;
  if (error.empty()) {
    error = group == 0
                ? db_->Run("UPDATE results SET grp = id WHERE id = $1 AND grp IS NULL "
                           "RETURNING unit",
                           {SqlInt(Signed(result))}, &rows)
                : db_->Run("UPDATE results SET grp = $2 WHERE id = $1 AND grp IS NULL "
                           "AND EXISTS (SELECT 1 FROM results g WHERE g.id = $2 AND "
                           "g.grp = g.id AND g.unit = results.unit) RETURNING unit",
                           {SqlInt(Signed(result)), SqlInt(Signed(group))}, &rows);
  }
  if (error.empty() && !rows.empty()) error = Settle(rows[0][0].integer, now);
  if (error.empty()) error = transaction.Commit();
  return error;
}
