// The reads of the public pages: kept totals and results by time, never a
// walk over every result.
#include "projectserver/store.h"

std::string Store::UnitCounts(int64_t* queued, int64_t* out, int64_t* done,
                              int64_t* failed) {
  *queued = *out = *done = *failed = 0;
  // Totals come from one grouped count over units, so the cost does not grow with the number of
  // results.
  std::vector<SqlRow> rows;
  std::string error =
      db_->Run("SELECT state, COUNT(*) FROM units GROUP BY state", {}, &rows);
  if (!error.empty()) return error;
  // Each state maps to one output. A state outside the four leaves count null and is skipped, and
  // a state with no rows keeps its zero. For example, rows ("done", 5) and ("paused", 2) give done
  // 5 and the other three 0.
  for (const SqlRow& r : rows) {
    const std::string& state = r[0].bytes;
    int64_t* count = state == "queued" ? queued
                     : state == "out"  ? out
                     : state == "done" ? done
                     : state == "failed" ? failed
                                         : nullptr;
    if (count != nullptr) *count = r[1].integer;
  }
  return "";
}

std::string Store::Standings(std::vector<VolunteerStanding>* volunteers) {
  volunteers->clear();
  std::vector<SqlRow> rows;
  // Only volunteers with a judged result, read from the hosts' kept totals:
  // a user ID costs one request and carries a name of the asker's choosing,
  // so listing every ID issued would let anyone put names on public pages.
  // PostgreSQL sums BIGINTs as NUMERIC; the casts keep them integers.
  std::string error = db_->Run(
      "SELECT v.number, s.name, s.team, CAST(SUM(h.valid) AS BIGINT), "
      "CAST(SUM(h.credit) AS BIGINT), COUNT(h.machine) FROM volunteers v "
      "JOIN users s ON s.id = v.user_id JOIN hosts h ON h.user_id = v.user_id "
      "WHERE h.valid + h.invalid > 0 GROUP BY v.number, s.name, s.team",
      {}, &rows);
  if (!error.empty()) return error;
  // Each row fills a standing in the SELECT's column order: number, name, team, summed valid,
  // summed credit, host count. There is no ORDER BY, so rows keep the order the database returns.
  volunteers->reserve(rows.size());
  for (SqlRow& r : rows) {
    volunteers->push_back({r[0].integer, std::move(r[1].bytes), std::move(r[2].bytes),
                           r[3].integer, r[4].integer, r[5].integer});
  }
  return "";
}

std::string Store::HourTallies(int64_t since, std::vector<HourTally>* tallies) {
  tallies->clear();
  std::vector<SqlRow> rows;
  // Integer division puts seconds into hours, so accepted_at 7300 falls in hour 2. Each row is one
  // hour and one team with its count, and hours with no results have no row.
  std::string error = db_->Run(
      "SELECT r.accepted_at / 3600, s.team, COUNT(*) FROM results r JOIN users s ON "
      "s.id = r.user_id WHERE r.accepted_at >= $1 GROUP BY r.accepted_at / 3600, s.team",
      {SqlInt(since)}, &rows);
  if (!error.empty()) return error;
  for (SqlRow& r : rows) tallies->push_back({r[0].integer, std::move(r[1].bytes), r[2].integer});
  return "";
}

std::string Store::ActiveHosts(int64_t since, int64_t* hosts) {
  *hosts = 0;
  std::vector<SqlRow> rows;
  // Counts distinct (user_id, machine) pairs with a result since the given time, so a machine that
  // posts many results counts once.
  std::string error = db_->Run(
      "SELECT COUNT(*) FROM (SELECT DISTINCT user_id, machine FROM results WHERE "
      "accepted_at >= $1) AS active",
      {SqlInt(since)}, &rows);
  // *hosts stays 0 on an error, and the error is returned either way.
  if (error.empty() && rows.size() == 1) *hosts = rows[0][0].integer;
  return error;
}

std::string Store::VolunteerDays(int64_t number, int64_t since,
                                 std::vector<std::pair<int64_t, int64_t>>* days) {
  days->clear();
  std::vector<SqlRow> rows;
  // Days are accepted_at / 86400, so 172900 is day 2. ORDER BY 1 returns days in ascending order,
  // and days without results are absent.
  std::string error = db_->Run(
      "SELECT r.accepted_at / 86400, COUNT(*) FROM volunteers v JOIN results r ON "
      "r.user_id = v.user_id WHERE v.number = $1 AND r.accepted_at >= $2 GROUP BY "
      "r.accepted_at / 86400 ORDER BY 1",
      {SqlInt(number), SqlInt(since)}, &rows);
  if (!error.empty()) return error;
  for (const SqlRow& r : rows) days->emplace_back(r[0].integer, r[1].integer);
  return "";
}

std::string Store::FailedUnits(int limit, std::vector<FailedUnit>* units) {
  units->clear();
  std::vector<SqlRow> rows;
  // The subquery counts each failed unit's results, giving 0 when there are none. Units come
  // highest number first, at most limit of them.
  std::string error = db_->Run(
      "SELECT u.number, u.name, u.core, (SELECT COUNT(*) FROM results r WHERE r.unit = "
      "u.number) FROM units u WHERE u.state = 'failed' ORDER BY u.number DESC LIMIT $1",
      {SqlInt(limit)}, &rows);
  if (!error.empty()) return error;
  for (SqlRow& r : rows) {
    units->push_back({r[0].integer, std::move(r[1].bytes),
                      static_cast<uint32_t>(r[2].integer), r[3].integer});
  }
  return "";
}
