// The store's schema as numbered migrations, applied in order, each in the
// same transaction as the row that records it.
#include <string>

#include "projectserver/store.h"

namespace {

// {serial} and {blob} become the dialect's column types.
constexpr const char* kMigrations[] = {
    // 1: units, the hosts they went to, results, and user IDs.
    R"(
CREATE TABLE users (
  id BIGINT PRIMARY KEY,            -- the 64-bit user ID, its bits as signed
  name TEXT NOT NULL,
  team TEXT NOT NULL,
  issued_at BIGINT NOT NULL
);
CREATE TABLE units (
  number {serial} PRIMARY KEY,
  core BIGINT NOT NULL,
  payload {blob} NOT NULL,
  deadline BIGINT NOT NULL,         -- seconds; 0: none
  name TEXT NOT NULL,
  state TEXT NOT NULL,              -- queued, out, done, expired
  user_id BIGINT,                   -- the host that has it, while out
  machine BIGINT,
  handed_at BIGINT,
  due_at BIGINT NOT NULL DEFAULT 0, -- when out: handed_at + deadline; 0: none
  added_at BIGINT NOT NULL
);
CREATE INDEX units_by_state ON units (state, number);
CREATE TABLE handouts (
  id {serial} PRIMARY KEY,
  unit BIGINT NOT NULL REFERENCES units (number),
  user_id BIGINT NOT NULL,
  machine BIGINT NOT NULL,
  core BIGINT NOT NULL,
  handed_at BIGINT NOT NULL,
  due_at BIGINT NOT NULL,           -- 0: no deadline
  closed INTEGER NOT NULL DEFAULT 0 -- 1 once its result was judged
);
CREATE INDEX handouts_by_host ON handouts (user_id, machine, closed);
CREATE TABLE results (
  id {serial} PRIMARY KEY,
  unit BIGINT NOT NULL UNIQUE REFERENCES units (number),
  user_id BIGINT NOT NULL,
  machine BIGINT NOT NULL,
  user_name TEXT NOT NULL,
  team TEXT NOT NULL,
  bytes {blob} NOT NULL,
  hash BIGINT NOT NULL,
  accepted_at BIGINT NOT NULL
);
CREATE INDEX results_by_host ON results (user_id, machine, hash);
)",
    // 2: units past their deadline found without walking those handed out.
    R"(
CREATE INDEX units_by_due ON units (state, due_at);
)",
};

std::string Substitute(std::string text, const SqlDialect& dialect) {
  for (auto [token, value] :
       {std::pair<std::string, std::string>{"{serial}", dialect.serialKey},
        {"{blob}", dialect.blobType}}) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
      text.replace(at, token.size(), value);
  }
  return text;
}

}  // namespace

int Store::LatestSchema() {
  return static_cast<int>(std::size(kMigrations));
}

std::string Store::SchemaVersion(int* version) {
  *version = 0;
  std::vector<SqlRow> rows;
  std::string error =
      db_->Run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, &rows);
  if (!error.empty()) return error;
  if (!rows.empty()) *version = static_cast<int>(rows[0][0].integer);
  return "";
}

std::string Store::Migrate() {
  std::string error = db_->RunScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
      "applied_at BIGINT NOT NULL)");
  if (!error.empty()) return error;
  SqlTransaction transaction(*db_);
  error = transaction.Begin();
  if (error.empty() && *db_->dialect().lockMigrations != '\0')
    error = db_->Run(db_->dialect().lockMigrations, {}, nullptr);
  int version = 0;
  if (error.empty()) error = SchemaVersion(&version);
  if (error.empty() && version > LatestSchema()) {
    return "the store has schema " + std::to_string(version) +
           ", newer than this program knows (" + std::to_string(LatestSchema()) + ")";
  }
  for (int next = version + 1; error.empty() && next <= LatestSchema(); ++next) {
    error = db_->RunScript(Substitute(kMigrations[next - 1], db_->dialect()));
    if (error.empty()) {
      error =
          db_->Run("INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)",
                   {SqlInt(next), SqlInt(static_cast<int64_t>(time(nullptr)))}, nullptr);
    }
    if (!error.empty()) error = "migration " + std::to_string(next) + ": " + error;
  }
  if (error.empty()) error = transaction.Commit();
  return error;
}
