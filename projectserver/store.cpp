#include "projectserver/store.h"

#include <cinttypes>
#include <cstdio>
#include <random>

namespace {

// The store keeps 64-bit IDs in signed columns, bit for bit.
int64_t Signed(uint64_t v) {
  return static_cast<int64_t>(v);
}

// Rows of label, count and, for volunteers, the user ID, which labels a
// volunteer without a name.
std::string ReadTallies(SqlConnection& db, const char* sql,
                        std::vector<VolunteerTally>* out) {
  std::vector<SqlRow> rows;
  std::string error = db.Run(sql, {}, &rows);
  for (const SqlRow& row : rows) {
    std::string label = row[0].bytes;
    if (label.empty() && row.size() > 2) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016" PRIX64,
                    static_cast<uint64_t>(row[2].integer));
      label = hex;
    }
    out->push_back({label, row[1].integer});
  }
  return error;
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& db, std::string* error) {
  std::unique_ptr<SqlConnection> connection = OpenDatabase(db, error);
  if (!connection) return nullptr;
  auto store = std::make_unique<Store>(std::move(connection));
  int version = 0;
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
  std::vector<SqlRow> rows;
  std::string error = db_->Run(
      "INSERT INTO units (core, payload, deadline, name, state, added_at) "
      "VALUES ($1, $2, $3, $4, 'queued', $5) RETURNING number",
      {SqlInt(unit.core), SqlBlob(unit.payload), SqlInt(unit.deadlineSeconds),
       SqlText(unit.name), SqlInt(now)},
      &rows);
  if (error.empty() && rows.size() == 1)
    *number = static_cast<uint64_t>(rows[0][0].integer);
  return error;
}

std::string Store::IssueUserId(std::string_view name, std::string_view team, int64_t now,
                               uint64_t* id) {
  *id = 0;
  std::random_device device;
  // The key refuses an ID issued before; a clash among 2^64 is rare, so a
  // few draws are plenty.
  std::string error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t candidate = (static_cast<uint64_t>(device()) << 32) | device();
    if (candidate == 0) continue;
    std::vector<SqlRow> rows;
    error = db_->Run(
        "INSERT INTO users (id, name, team, issued_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (id) DO NOTHING RETURNING id",
        {SqlInt(Signed(candidate)), SqlText(name), SqlText(team), SqlInt(now)}, &rows);
    if (!error.empty()) return error;
    if (rows.size() == 1) {
      *id = candidate;
      return "";
    }
  }
  return "no unused user ID found";
}

std::string Store::Counts(int64_t now, StoreCounts* counts) {
  *counts = {};
  std::vector<SqlRow> rows;
  // A unit out past its deadline counts as expired until it goes out again.
  std::string error = db_->Run(
      "SELECT "
      "(SELECT COUNT(*) FROM units WHERE state = 'queued'), "
      "(SELECT COUNT(*) FROM units WHERE state = 'out' AND NOT (due_at > 0 AND due_at < "
      "$1)), "
      "(SELECT COUNT(*) FROM units WHERE state = 'done'), "
      "(SELECT COUNT(*) FROM units WHERE state = 'expired' OR "
      "(state = 'out' AND due_at > 0 AND due_at < $1)), "
      "(SELECT COUNT(*) FROM results), (SELECT COUNT(*) FROM users)",
      {SqlInt(now)}, &rows);
  if (!error.empty() || rows.size() != 1) return error;
  const SqlRow& r = rows[0];
  *counts = {r[0].integer, r[1].integer, r[2].integer,
             r[3].integer, r[4].integer, r[5].integer};
  return "";
}

std::string Store::Tallies(std::vector<VolunteerTally>* volunteers,
                           std::vector<VolunteerTally>* teams) {
  volunteers->clear();
  teams->clear();
  // A volunteer is a user ID; it is shown by the name its latest result
  // carried, since names are not unique and may change.
  std::string error = ReadTallies(
      *db_,
      "SELECT (SELECT r2.user_name FROM results r2 WHERE r2.user_id = r.user_id "
      "ORDER BY r2.id DESC LIMIT 1), COUNT(*) AS n, r.user_id FROM results r "
      "GROUP BY r.user_id ORDER BY n DESC, r.user_id",
      volunteers);
  if (error.empty()) {
    error = ReadTallies(*db_,
                        "SELECT team, COUNT(*) AS n FROM results WHERE team <> '' AND "
                        "team <> '0' GROUP BY team ORDER BY n DESC, team",
                        teams);
  }
  if (!error.empty()) {
    volunteers->clear();
    teams->clear();
  }
  return error;
}

std::string Store::EachResult(
    const std::function<std::string(const StoredResult&)>& each) {
  // One row at a time keeps memory small however many results there are.
  int64_t after = 0;
  for (;;) {
    std::vector<SqlRow> rows;
    std::string error =
        db_->Run("SELECT unit, bytes FROM results WHERE unit > $1 ORDER BY unit LIMIT 1",
                 {SqlInt(after)}, &rows);
    if (!error.empty()) return error;
    if (rows.empty()) return "";
    after = rows[0][0].integer;
    error = each({static_cast<uint64_t>(after), std::move(rows[0][1].bytes)});
    if (!error.empty()) return error;
  }
}

std::string Store::BeginBatch() {
  std::string error = db_->Run(db_->dialect().beginWrite, {}, nullptr);
  db_->batching = error.empty();
  return error;
}

std::string Store::EndBatch(bool commit) {
  db_->batching = false;
  std::string error = db_->Run(commit ? "COMMIT" : "ROLLBACK", {}, nullptr);
  // A COMMIT that failed (the database busy) leaves the transaction open.
  if (!error.empty()) db_->Run("ROLLBACK", {}, nullptr);
  return error;
}
