/*
 * Implements the Store: opening a database, adding units, issuing user IDs, counting, tallying
 * credit, walking results and batching, all through one SqlConnection held in db_. Open and
 * OpenAndMigrate both open a connection and wrap it in a Store; Open then insists that the schema
 * version equals LatestSchema, while OpenAndMigrate runs Migrate. Each method runs SQL through
 * db_->Run and passes back its "" or error string. BeginBatch and EndBatch toggle db_->batching
 * around one write transaction, so the calls made between them share it.
 */
#include "projectserver/store.h"

#include <cinttypes>
#include <cstdio>
#include <random>

#include "projectserver/store_internal.h"
#include "serverwire/user_tag.h"

// An empty name drops the space: "ann" gives "ann #" plus the tag, and "" gives "#" plus the tag.
std::string VolunteerLabel(std::string name, uint64_t user) {
  return name + (name.empty() ? "#" : " #") + UserTag(user);
}

namespace {

// Rows of label, valid results, credit, pending credit and, for volunteers,
// the user ID.
std::string ReadTallies(SqlConnection& db, const char* sql,
                        std::vector<VolunteerTally>* out) {
  std::vector<SqlRow> rows;
  std::string error = db.Run(sql, {}, &rows);
  for (const SqlRow& row : rows) {
    // Only the volunteer query selects a fifth column (the user ID), so its rows get a tagged
    // label; team rows keep the bare team name.
    const std::string label =
        row.size() > 4 ? VolunteerLabel(row[0].bytes, static_cast<uint64_t>(row[4].integer))
                       : row[0].bytes;
    out->push_back({label, row[1].integer, row[2].integer, row[3].integer});
  }
  return error;
}

}  // namespace

Store::Store(std::unique_ptr<SqlConnection> db) : db_(std::move(db)) {
  // The engine sits behind a shared_ptr so that the copyable std::function keeps it alive, and
  // every copy of draw_ advances the same state.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  draw_ = [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
}

std::unique_ptr<Store> Store::Open(const std::string& db, std::string* error) {
  std::unique_ptr<SqlConnection> connection = OpenDatabase(db, error);
  if (!connection) return nullptr;
  auto store = std::make_unique<Store>(std::move(connection));
  int version = 0;
  // A failed version read leaves version at 0, so the message then reports schema 0.
  if (!store->SchemaVersion(&version).empty() || version != LatestSchema()) {
    // db is not named: a URL may hold a password.
    *error = "the store has schema " + std::to_string(version) + ", not " +
             std::to_string(LatestSchema()) +
             " (tvx-project init creates or upgrades it)";
    return nullptr;
  }
  return store;
}

std::unique_ptr<Store> Store::OpenAndMigrate(const std::string& db, std::string* error) {
  std::unique_ptr<SqlConnection> connection = OpenDatabase(db, error);
  if (!connection) return nullptr;
  auto store = std::make_unique<Store>(std::move(connection));
  *error = store->Migrate();
  if (!error->empty()) return nullptr;
  return store;
}

std::string Store::AddUnit(const NewUnit& unit, int64_t now, uint64_t* number) {
  *number = 0;
  // Example: quorum 2 with maxCopies 1 is refused, as are quorum 0 and a negative credit.
  if (unit.quorum < 1 || unit.maxCopies < unit.quorum || unit.credit < 0)
    return "a unit needs a quorum of at least 1 and at least as many copies";
  if (unit.deadlineSeconds < kShortestDeadline ||
      unit.deadlineSeconds > kLongestDeadline) {
    return "a unit needs a deadline from " + std::to_string(kShortestDeadline) + " to " +
           std::to_string(kLongestDeadline) + " seconds";
  }
  std::vector<SqlRow> rows;
  // An adaptive unit stores quorum 0, wanted 1 and its requested quorum in adaptive; for example,
  // adaptive quorum 3 gives (0, 1, 3). A plain quorum 3 gives (3, 3, 0).
  std::string error = db_->Run(
      "INSERT INTO units (core, payload, deadline, name, state, added_at, quorum, "
      "max_copies, credit, compare, ticketed, wanted, adaptive) VALUES ($1, $2, $3, $4, "
      "'queued', $5, $6, $7, $8, $9, $10, $11, $12) RETURNING number",
      {SqlInt(unit.core), SqlBlob(unit.payload), SqlInt(unit.deadlineSeconds),
       SqlText(unit.name), SqlInt(now), SqlInt(unit.adaptive ? 0 : unit.quorum),
       SqlInt(unit.maxCopies), SqlInt(unit.credit), SqlText(unit.compare),
       SqlInt(unit.ticketed ? 1 : 0), SqlInt(unit.adaptive ? 1 : unit.quorum),
       SqlInt(unit.adaptive ? unit.quorum : 0)},
      &rows);
  // *number stays 0 unless the insert returned exactly one row.
  if (error.empty() && rows.size() == 1)
    *number = static_cast<uint64_t>(rows[0][0].integer);
  return error;
}

std::string Store::IssueUserId(std::string_view name, std::string_view team, int64_t now,
                               uint64_t* id) {
  *id = 0;
  std::random_device device;
  // The user and its public number come together or not at all.
  SqlTransaction transaction(*db_);
  std::string error = transaction.Begin();
  // The key refuses an ID issued before; a clash among 2^64 is rare, so a
  // few draws are plenty.
  for (int attempt = 0; error.empty() && attempt < 8; ++attempt) {
    // Two draws fill the high and low halves; 0 is skipped because an ID is never 0.
    uint64_t candidate = (static_cast<uint64_t>(device()) << 32) | device();
    if (candidate == 0) continue;
    std::vector<SqlRow> rows;
    error = db_->Run(
        "INSERT INTO users (id, name, team, issued_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (id) DO NOTHING RETURNING id",
        {SqlInt(Signed(candidate)), SqlText(name), SqlText(team), SqlInt(now)}, &rows);
    // On an ID clash, ON CONFLICT DO NOTHING returns no row, so the loop draws again; an error
    // instead ends the loop through its condition.
    if (!error.empty() || rows.size() != 1) continue;
    error = db_->Run("INSERT INTO volunteers (user_id) VALUES ($1)",
                     {SqlInt(Signed(candidate))}, nullptr);
    if (error.empty()) error = transaction.Commit();
    if (error.empty()) *id = candidate;
    return error;
  }
  // Reached after eight clashing draws with no error, or with the last error seen.
  return error.empty() ? "no unused user ID found" : error;
}

std::string Store::Counts(StoreCounts* counts) {
  *counts = {};
  std::vector<SqlRow> rows;
  std::string error = db_->Run(
      "SELECT "
      "(SELECT COUNT(*) FROM units WHERE state = 'queued'), "
      "(SELECT COUNT(*) FROM units WHERE state = 'out'), "
      "(SELECT COUNT(*) FROM units WHERE state = 'done'), "
      "(SELECT COUNT(*) FROM units WHERE state = 'failed'), "
      "(SELECT COUNT(*) FROM results WHERE verdict = 'pending'), "
      "(SELECT COUNT(*) FROM results WHERE verdict = 'valid'), "
      "(SELECT COUNT(*) FROM results WHERE verdict = 'invalid'), "
      "(SELECT COUNT(*) FROM results WHERE verdict = 'inconclusive'), "
      "(SELECT CAST(COALESCE(SUM(credit), 0) AS BIGINT) FROM results), "
      "(SELECT CAST(COALESCE(SUM(u.credit), 0) AS BIGINT) FROM results r JOIN units u "
      "ON u.number = "
      "r.unit WHERE r.verdict = 'pending'), "
      "(SELECT COUNT(*) FROM users)",
      {}, &rows);
  // On failure the counts stay zeroed from above.
  if (!error.empty() || rows.size() != 1) return error;
  // The eleven columns are in StoreCounts field order, from queued through users.
  const SqlRow& r = rows[0];
  *counts = {r[0].integer, r[1].integer, r[2].integer, r[3].integer,
             r[4].integer, r[5].integer, r[6].integer, r[7].integer,
             r[8].integer, r[9].integer, r[10].integer};
  return "";
}

std::string Store::Tallies(std::vector<VolunteerTally>* volunteers,
                           std::vector<VolunteerTally>* teams) {
  volunteers->clear();
  teams->clear();
  // A volunteer is a user ID, shown by the name its own latest request
  // carried and a tag of the ID, since names are not unique; a team is a
  // name, and counts the credit of the users who name it now.
  // PostgreSQL sums BIGINTs as NUMERIC; the casts keep them integers.
  static constexpr const char* kSums =
      "CAST(SUM(CASE WHEN r.verdict = 'valid' THEN 1 ELSE 0 END) AS BIGINT) AS n, "
      "CAST(SUM(r.credit) AS BIGINT) AS c, "
      "CAST(SUM(CASE WHEN r.verdict = 'pending' THEN un.credit ELSE 0 END) AS BIGINT) ";
  // The inner joins leave out any result whose user or unit row is missing.
  static const std::string kFrom =
      "FROM results r JOIN users s ON s.id = r.user_id JOIN units un ON un.number = "
      "r.unit ";
  // Grouping by s.id keeps volunteers who share a name apart; the ties on credit and valid count
  // fall back to the ID, so the order is stable.
  std::string error = ReadTallies(
      *db_,
      (std::string("SELECT s.name, ") + kSums + ", s.id " + kFrom +
       "GROUP BY s.id, s.name ORDER BY c DESC, n DESC, s.id")
          .c_str(),
      volunteers);
  if (error.empty()) {
    // Users with team "" or "0" count toward no team.
    error = ReadTallies(*db_,
                        (std::string("SELECT s.team, ") + kSums + kFrom +
                         "WHERE s.team <> '' AND s.team <> '0' GROUP BY s.team ORDER BY "
                         "c DESC, n DESC, s.team")
                            .c_str(),
                        teams);
  }
  // Either query failing clears both lists, so the caller never sees one filled and the other
  // empty.
  if (!error.empty()) {
    volunteers->clear();
    teams->clear();
  }
  return error;
}

std::string Store::EachResult(
    bool all, const std::function<std::string(const StoredResult&)>& each) {
  // One row at a time keeps memory small however many results there are.
  const char* sql =
      all ? "SELECT r.id, r.unit, r.user_id, r.machine, r.verdict, r.bytes, "
            "COALESCE(u.canonical, 0) FROM results r JOIN units u ON u.number = r.unit "
            "WHERE r.id > $1 ORDER BY r.id LIMIT 1"
          : "SELECT r.id, r.unit, r.user_id, r.machine, r.verdict, r.bytes, r.id FROM "
            "units u JOIN results r ON r.id = u.canonical WHERE u.state = 'done' AND "
            "u.number > $1 ORDER BY u.number LIMIT 1";
  // Keyset paging: each query asks for the single row after the last key seen, starting from 0.
  int64_t after = 0;
  for (;;) {
    std::vector<SqlRow> rows;
    std::string error = db_->Run(sql, {SqlInt(after)}, &rows);
    if (!error.empty()) return error;
    if (rows.empty()) return "";
    SqlRow& r = rows[0];
    // The "all" mode keys on the result id; canonical mode keys on the unit number.
    after = all ? r[0].integer : r[1].integer;
    // In "all" mode, column 6 is the unit's canonical id (0 when it has none), so only the
    // canonical result matches its own id; in canonical mode, column 6 is r.id, so the flag is
    // always true.
    error = each({static_cast<uint64_t>(r[1].integer), static_cast<uint64_t>(r[0].integer),
                  static_cast<uint64_t>(r[2].integer), static_cast<uint32_t>(r[3].integer),
                  std::move(r[4].bytes), r[6].integer == r[0].integer,
                  std::move(r[5].bytes)});
    if (!error.empty()) return error;
  }
}

std::string Store::BeginBatch() {
  std::string error = db_->Run(db_->dialect().beginWrite, {}, nullptr);
  // batching is set only when the write transaction actually began.
  db_->batching = error.empty();
  return error;
}

std::string Store::EndBatch(bool commit) {
  // The flag is cleared before the COMMIT runs, so a failed commit still leaves batching off.
  db_->batching = false;
  std::string error = db_->Run(commit ? "COMMIT" : "ROLLBACK", {}, nullptr);
  // A COMMIT that failed (the database busy) leaves the transaction open.
  if (!error.empty()) db_->Run("ROLLBACK", {}, nullptr);
  return error;
}
