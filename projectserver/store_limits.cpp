// What limits the hosts and servers: the hosts slowed down by an invalid
// result, and each server's limits and refusals as it published them.
#include "projectserver/store.h"
#include "projectserver/store_internal.h"

namespace {

// The column order here must match the $1…$14 placeholders in PublishLimits and the r[0]…r[13]
// reads in ServerLimitsAll. Changing one order without the others puts values in the wrong
// columns.
constexpr const char* kLimitColumns =
    "name, started_at, updated_at, open_per_host, open_per_user, request_rate, "
    "request_burst, id_rate, id_burst, refused_assignments, refused_work, refused_ids, "
    "refused_full, refused_slowed";

}  // namespace

std::string Store::SlowedHosts(std::vector<SlowedHost>* hosts) {
  hosts->clear();
  std::vector<SqlRow> rows;
  // The last column is the latest hand-out time across all of the host's units, or 0 when it never
  // had one. Rows come with the most invalid results first, then the most recent invalid one.
  std::string error = db_->Run(
      "SELECT u.name, h.user_id, h.machine, h.valid, h.invalid, h.last_invalid_at, "
      "COALESCE((SELECT MAX(o.handed_at) FROM handouts o WHERE o.user_id = h.user_id AND "
      "o.machine = h.machine), 0) FROM hosts h JOIN users u ON u.id = h.user_id WHERE "
      "h.slowed = 1 ORDER BY h.invalid DESC, h.last_invalid_at DESC, h.user_id, h.machine",
      {}, &rows);
  for (const SqlRow& r : rows) {
    hosts->push_back({VolunteerLabel(r[0].bytes, static_cast<uint64_t>(r[1].integer)),
                      static_cast<uint32_t>(r[2].integer), r[3].integer,
                      r[4].integer, r[5].integer, r[6].integer});
  }
  // Any hosts built before the error is checked are dropped, so a failure always leaves an empty
  // list.
  if (!error.empty()) hosts->clear();
  return error;
}

std::string Store::PublishLimits(const ServerLimits& l) {
  // This is an upsert keyed by name. A server's first publish inserts its row, and each later one
  // overwrites every other column with the new values.
  return db_->Run(
      std::string("INSERT INTO servers (") + kLimitColumns +
          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) ON "
          "CONFLICT (name) DO UPDATE SET started_at = $2, updated_at = $3, "
          "open_per_host = $4, open_per_user = $5, request_rate = $6, request_burst = $7, "
          "id_rate = $8, id_burst = $9, refused_assignments = $10, refused_work = $11, "
          "refused_ids = $12, refused_full = $13, refused_slowed = $14",
      {SqlText(l.name), SqlInt(l.startedAt), SqlInt(l.updatedAt), SqlInt(l.openPerHost),
       SqlInt(l.openPerUser), SqlInt(l.requestRate), SqlInt(l.requestBurst), SqlInt(l.idRate), SqlInt(l.idBurst),
       SqlInt(l.refusedAssignments), SqlInt(l.refusedWork), SqlInt(l.refusedIds),
       SqlInt(l.refusedFull), SqlInt(l.refusedSlowed)},
      nullptr);
}

std::string Store::ServerLimitsAll(std::vector<ServerLimits>* servers) {
  servers->clear();
  std::vector<SqlRow> rows;
  std::string error = db_->Run(
      std::string("SELECT ") + kLimitColumns + " FROM servers ORDER BY name", {}, &rows);
  // On error the list stays empty, since it was cleared before the query.
  if (!error.empty()) return error;
  for (const SqlRow& r : rows) {
    // The fields are filled by position, so ServerLimits' member order must follow kLimitColumns.
    servers->push_back({r[0].bytes, r[1].integer, r[2].integer, r[3].integer, r[4].integer,
                        r[5].integer, r[6].integer, r[7].integer, r[8].integer,
                        r[9].integer, r[10].integer, r[11].integer, r[12].integer,
                        r[13].integer});
  }
  return "";
}
