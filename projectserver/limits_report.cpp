/*
 * Builds a report of the limits and refusal counts the servers stored, in two forms at once: a
 * text for people and a JSON fragment. ReportLimits reads all server limits and all slowed hosts
 * from the store before writing anything. It then appends one entry per server through AddServer
 * and one per host through AddHost, each writing its text line and its JSON object side by side.
 */
#include "projectserver/limits_report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "projectserver/terminal_text.h"
#include "projectserver/web_feed.h"

namespace {

// The format attribute lets the compiler check the arguments against the format string.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char line[1024];
  va_list values;
  va_start(values, format);
  // vsnprintf cuts a line at 1023 characters and always ends it with a NUL.
  std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  return line;
}

// The text gives the server's age in seconds since its last update, while the JSON gives
// started_at and updated_at as stored.
void AddServer(const ServerLimits& s, int64_t now, std::string* text, std::string* json) {
  *text += Format(
      "server %s, %" PRId64 " s ago: at most %" PRId64 " open units a host and %" PRId64
      " a user ID's hosts together; per address "
      "%" PRId64 " assignment and work requests a minute (burst %" PRId64 "), %" PRId64
      " user-ID requests a minute (burst %" PRId64 "); refused since its start: %" PRId64
      " assignments, %" PRId64 " work and %" PRId64 " user-ID requests by rate, %" PRId64
      " work requests of full hosts, %" PRId64 " of slowed hosts\n",
      Printable(s.name).c_str(), now - s.updatedAt, s.openPerHost, s.openPerUser,
      s.requestRate,
      s.requestBurst, s.idRate, s.idBurst, s.refusedAssignments, s.refusedWork,
      s.refusedIds, s.refusedFull, s.refusedSlowed);
  *json += Format(
      "{\"name\": %s, \"started_at\": %" PRId64 ", \"updated_at\": %" PRId64
      ", \"limits\": {\"open_per_host\": %" PRId64 ", \"open_per_user\": %" PRId64
      ", \"request_rate\": %" PRId64
      ", \"request_burst\": %" PRId64 ", \"id_rate\": %" PRId64 ", \"id_burst\": %" PRId64
      "}, \"refused\": {\"assignments\": %" PRId64 ", \"work\": %" PRId64
      ", \"user_ids\": %" PRId64 ", \"host_full\": %" PRId64 ", \"host_slowed\": %" PRId64
      "}}",
      JsonString(s.name).c_str(), s.startedAt, s.updatedAt, s.openPerHost, s.openPerUser,
      s.requestRate,
      s.requestBurst, s.idRate, s.idBurst, s.refusedAssignments, s.refusedWork,
      s.refusedIds, s.refusedFull, s.refusedSlowed);
}

// Only the JSON carries the time of the last invalid result.
void AddHost(const SlowedHost& h, std::string* text, std::string* json) {
  *text += Format("  %s machine %u: %" PRId64 " invalid, %" PRId64
                  " valid results; last unit at %" PRId64 "\n",
                  Printable(h.label).c_str(), h.machine, h.invalid, h.valid, h.lastHandedAt);
  *json += Format("{\"host\": %s, \"machine\": %u, \"invalid\": %" PRId64
                  ", \"valid\": %" PRId64 ", \"last_invalid_at\": %" PRId64
                  ", \"last_handed_at\": %" PRId64 "}",
                  JsonString(h.label).c_str(), h.machine, h.invalid, h.valid,
                  h.lastInvalidAt, h.lastHandedAt);
}

}  // namespace

std::string ReportLimits(Store& store, int64_t now, std::string* text, std::string* json) {
  text->clear();
  json->clear();
  std::vector<ServerLimits> servers;
  std::vector<SlowedHost> hosts;
  std::string error = store.ServerLimitsAll(&servers);
  if (error.empty()) error = store.SlowedHosts(&hosts);
  // On a store error the error text is returned, and both outputs stay empty.
  if (!error.empty()) return error;
  *json = ", \"servers\": [";
  // The JSON begins with a comma and has no braces, so it goes inside an enclosing object, after
  // other fields.
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) *json += ", ";
    AddServer(servers[i], now, text, json);
  }
  *json += "], \"slowed_hosts\": [";
  *text += Format("slowed hosts (one unit a day until a valid result): %zu\n", hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) *json += ", ";
    AddHost(hosts[i], text, json);
  }
  *json += "]";
  // An empty string means success.
  return "";
}
