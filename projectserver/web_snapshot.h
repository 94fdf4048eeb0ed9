// The figures the public pages show, read from the store at once and then
// served from memory: a page request reads this, never the store (but for
// one volunteer's days, which its index reaches directly).
//
// A snapshot is rebuilt on a timer. The hourly results are counted again
// only from the start of the day before the last build, and the older hours
// are taken from that build, so a rebuild reads about two days of results,
// however many the store holds. Immutable once built: share it freely
// between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "projectserver/store.h"

// The overview charts results per hour over this many days; volunteer and
// team pages chart results per day over kHistoryDays.
inline constexpr int64_t kChartDays = 7;
inline constexpr int64_t kHistoryDays = 30;

// The overview lists this many leading volunteers and teams, a team's page
// this many of its members.
inline constexpr size_t kLeadersShown = 10;

struct TeamStanding {
  std::string name;
  int64_t members;
  int64_t valid;
  int64_t credit;
  int64_t hosts;
  // Indexes into WebSnapshot::volunteers of its members with the most
  // credit, in rank order, at most kLeadersShown.
  std::vector<size_t> leaders;
};

struct WebSnapshot {
  int64_t builtAt = 0;  // the store's clock, seconds since 1970
  int64_t queued = 0, out = 0, done = 0, failed = 0;  // units
  int64_t activeHosts = 0;                             // a result in the last day
  int64_t credit = 0, valid = 0;                       // of every volunteer
  // Most credit first (then most valid results, then the lowest number): a
  // volunteer's rank is its index plus one. Teams likewise, by name last.
  std::vector<VolunteerStanding> volunteers;
  std::unordered_map<int64_t, size_t> volunteerAt;  // number -> index
  std::vector<TeamStanding> teams;
  std::unordered_map<std::string, size_t> teamAt;  // name -> index
  std::map<int64_t, int64_t> hours;                // hour -> results, the last kChartDays
  std::map<std::string, std::map<int64_t, int64_t>> teamDays;  // name -> day -> results
  std::vector<FailedUnit> failedUnits;             // the latest, at most kFailedShown
  // Hosts slowed down by an invalid result, most invalid first, at most
  // kSlowedShown of slowedCount.
  std::vector<SlowedHost> slowedHosts;
  size_t slowedCount = 0;
};

inline constexpr int kFailedShown = 100;
inline constexpr size_t kSlowedShown = 100;

// Whether a team name names a team: volunteers of none send "" or "0".
bool IsTeam(const std::string& name);

// Reads the store into *out as of now. previous, when given, is the last
// build, whose older hours are kept. "" or the store's error (*out is then
// empty).
std::string BuildWebSnapshot(Store& store, int64_t now, const WebSnapshot* previous,
                             WebSnapshot* out);
