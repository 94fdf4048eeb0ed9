// The store's schema as numbered migrations, applied in order, each in the
// same transaction as the row that records it.
#include <string>

#include "projectserver/store.h"

namespace {

// {serial} and {blob} become the dialect's column types, {now} the time of
// the upgrade.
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
    // 3: results bound to hand-outs by ticket, several copies of a unit
    // judged by a quorum, credit, and each host's record. The units already
    // stored went out without tickets and were settled by one result each.
    R"(
DROP INDEX units_by_due;
ALTER TABLE units DROP COLUMN user_id;
ALTER TABLE units DROP COLUMN machine;
ALTER TABLE units DROP COLUMN handed_at;
ALTER TABLE units DROP COLUMN due_at;
-- state: queued (copies wanted), out (none wanted now), done, failed
ALTER TABLE units ADD COLUMN quorum BIGINT NOT NULL DEFAULT 1;
ALTER TABLE units ADD COLUMN max_copies BIGINT NOT NULL DEFAULT 1;
ALTER TABLE units ADD COLUMN credit BIGINT NOT NULL DEFAULT 1;
ALTER TABLE units ADD COLUMN compare TEXT NOT NULL DEFAULT '';  -- '': byte for byte
ALTER TABLE units ADD COLUMN ticketed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE units ADD COLUMN wanted BIGINT NOT NULL DEFAULT 0;  -- copies to hand out now
ALTER TABLE units ADD COLUMN canonical BIGINT;                  -- a result's id, once done
-- adaptive: the quorum for hosts not trusted (0: not adaptive); quorum is
-- then 0 until the first copy goes out, and 1 when a trusted host's result
-- is to stand alone
ALTER TABLE units ADD COLUMN adaptive BIGINT NOT NULL DEFAULT 0;
UPDATE units SET state = 'queued', wanted = 1 WHERE state IN ('queued', 'expired');

ALTER TABLE handouts ADD COLUMN ticket {blob};  -- digest of its secret; NULL: none
-- 1 once its deadline passed and another copy may go out in its place
ALTER TABLE handouts ADD COLUMN lapsed INTEGER NOT NULL DEFAULT 0;
CREATE INDEX handouts_by_unit ON handouts (unit, user_id);
CREATE INDEX handouts_by_due ON handouts (closed, lapsed, due_at);

CREATE TABLE copies (
  id {serial} PRIMARY KEY,
  unit BIGINT NOT NULL REFERENCES units (number),
  user_id BIGINT NOT NULL,
  machine BIGINT NOT NULL,
  bytes {blob} NOT NULL,            -- without the ticket
  hash BIGINT NOT NULL,
  accepted_at BIGINT NOT NULL,
  grp BIGINT,                       -- the first result it agrees with; NULL: unchecked
  verdict TEXT NOT NULL,            -- pending, valid, invalid, inconclusive
  credit BIGINT NOT NULL DEFAULT 0  -- granted, once valid
);
INSERT INTO copies (unit, user_id, machine, bytes, hash, accepted_at, verdict, credit)
  SELECT unit, user_id, machine, bytes, hash, accepted_at, 'valid', 1 FROM results
  ORDER BY id;
UPDATE copies SET grp = id;
UPDATE units SET canonical = (SELECT c.id FROM copies c WHERE c.unit = units.number)
  WHERE state = 'done';
-- Volunteers whose results were taken before IDs were checked keep them,
-- under the name their latest result carried.
INSERT INTO users (id, name, team, issued_at)
  SELECT r.user_id, r.user_name, r.team, 0 FROM results r
  WHERE r.id = (SELECT MAX(r2.id) FROM results r2 WHERE r2.user_id = r.user_id)
  AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = r.user_id);
DROP TABLE results;
ALTER TABLE copies RENAME TO results;
CREATE INDEX results_by_unit ON results (unit, grp);
CREATE INDEX results_by_user ON results (user_id, verdict);
CREATE INDEX results_by_host ON results (user_id, machine, hash);
CREATE INDEX results_unchecked ON results (id) WHERE grp IS NULL;

CREATE TABLE hosts (
  user_id BIGINT NOT NULL,
  machine BIGINT NOT NULL,
  streak BIGINT NOT NULL DEFAULT 0,  -- results confirmed by another's since the last invalid one
  valid BIGINT NOT NULL DEFAULT 0,
  invalid BIGINT NOT NULL DEFAULT 0,
  last_invalid_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, machine)
);
)",
    // 4: hosts slowed down by an invalid result, and each server's limits
    // and refusals. A host whose latest judged result was invalid starts
    // slowed.
    R"(
-- 1 while the host's latest judged result is invalid
ALTER TABLE hosts ADD COLUMN slowed INTEGER NOT NULL DEFAULT 0;
UPDATE hosts SET slowed = 1 WHERE (SELECT r.verdict FROM results r WHERE
  r.user_id = hosts.user_id AND r.machine = hosts.machine AND r.verdict IN ('valid',
  'invalid') ORDER BY r.id DESC LIMIT 1) = 'invalid';
CREATE INDEX hosts_slowed ON hosts (slowed);

CREATE TABLE servers (
  name TEXT PRIMARY KEY,            -- public address and first assignment port
  started_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  open_per_host BIGINT NOT NULL,
  request_rate BIGINT NOT NULL,     -- assignment and work requests a minute, per address
  request_burst BIGINT NOT NULL,
  id_rate BIGINT NOT NULL,          -- user-ID requests a minute, per address
  id_burst BIGINT NOT NULL,
  refused_assignments BIGINT NOT NULL,  -- since started_at
  refused_work BIGINT NOT NULL,
  refused_ids BIGINT NOT NULL,
  refused_full BIGINT NOT NULL,
  refused_slowed BIGINT NOT NULL
);
)",
    // 5: what the public pages read without walking every result: each
    // host's credit beside its record, a public number for each volunteer
    // (pages never show a user ID, which is what its requests are known by),
    // and results found by the time they came. Hosts whose results were
    // judged before get their totals from those results.
    R"(
ALTER TABLE hosts ADD COLUMN credit BIGINT NOT NULL DEFAULT 0;
INSERT INTO hosts (user_id, machine, valid, credit)
  SELECT user_id, machine, COUNT(*), CAST(SUM(credit) AS BIGINT) FROM results
  WHERE verdict = 'valid' GROUP BY user_id, machine
  ON CONFLICT (user_id, machine) DO UPDATE SET valid = excluded.valid,
  credit = excluded.credit;
CREATE TABLE volunteers (
  number {serial} PRIMARY KEY,
  user_id BIGINT NOT NULL UNIQUE
);
INSERT INTO volunteers (user_id) SELECT id FROM users ORDER BY issued_at, id;
CREATE INDEX results_by_time ON results (accepted_at);
CREATE INDEX results_by_user_time ON results (user_id, accepted_at);
)",
    // 6: every unit has a deadline. Units stored without one take three days;
    // a copy out without one is due three days after the upgrade ({now}),
    // so that a host still computing it has the time any unit gets.
    R"(
UPDATE units SET deadline = 259200 WHERE deadline <= 0;
UPDATE handouts SET due_at = {now} + 259200
  WHERE closed = 0 AND lapsed = 0 AND due_at <= 0;
)",
    // 7: the open units a user ID's hosts may hold together, published
    // beside the per-host limit (0 from a server that has not yet published
    // it).
    R"(
ALTER TABLE servers ADD COLUMN open_per_user BIGINT NOT NULL DEFAULT 0;
)",
};

std::string Substitute(std::string text, const SqlDialect& dialect, int64_t now) {
  for (auto [token, value] :
       {std::pair<std::string, std::string>{"{serial}", dialect.serialKey},
        {"{blob}", dialect.blobType},
        {"{now}", std::to_string(now)}}) {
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
  const int64_t now = static_cast<int64_t>(time(nullptr));
  for (int next = version + 1; error.empty() && next <= LatestSchema(); ++next) {
    error = db_->RunScript(Substitute(kMigrations[next - 1], db_->dialect(), now));
    if (error.empty()) {
      error =
          db_->Run("INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)",
                   {SqlInt(next), SqlInt(now)}, nullptr);
    }
    if (!error.empty()) error = "migration " + std::to_string(next) + ": " + error;
  }
  if (error.empty()) error = transaction.Commit();
  return error;
}
