/*
 * Turns the store's figures into a WebSnapshot. BuildWebSnapshot reads each figure in turn and
 * stops at the first error; it then ranks the volunteers and builds the teams from them, and moves
 * the result into *out only when every step succeeded. RankTeams depends on RankVolunteers having
 * run first, because it picks each team's leaders from the volunteers' sorted order. Hourly and
 * per-team daily counts come from the previous snapshot before a cut-off and from the store from
 * that cut-off on.
 */
#include "projectserver/web_snapshot.h"

#include <algorithm>

namespace {

// An hour number is now / kHour and a day number is now / kDay, both counted from the epoch, so an
// hour number divided by 24 is its day number.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

void RankVolunteers(WebSnapshot* s) {
  std::sort(s->volunteers.begin(), s->volunteers.end(),
            [](const VolunteerStanding& a, const VolunteerStanding& b) {
              if (a.credit != b.credit) return a.credit > b.credit;
              if (a.valid != b.valid) return a.valid > b.valid;
              return a.number < b.number;
            });
  for (size_t i = 0; i < s->volunteers.size(); ++i) {
    const VolunteerStanding& v = s->volunteers[i];
    // This runs after the sort, so volunteerAt gives each number its rank index; the snapshot
    // totals are summed in the same pass.
    s->volunteerAt[v.number] = i;
    s->credit += v.credit;
    s->valid += v.valid;
  }
}

// A team's figures are its members' (the volunteers who name it now).
void RankTeams(WebSnapshot* s) {
  std::unordered_map<std::string, TeamStanding> teams;
  for (const VolunteerStanding& v : s->volunteers) {
    if (!IsTeam(v.team)) continue;
    // operator[] value-initializes a team met for the first time, so its counters start at zero.
    TeamStanding& t = teams[v.team];
    t.name = v.team;
    ++t.members;
    t.valid += v.valid;
    t.credit += v.credit;
    t.hosts += v.hosts;
  }
  s->teams.reserve(teams.size());
  for (auto& [name, team] : teams) s->teams.push_back(std::move(team));
  std::sort(s->teams.begin(), s->teams.end(),
            [](const TeamStanding& a, const TeamStanding& b) {
              if (a.credit != b.credit) return a.credit > b.credit;
              if (a.valid != b.valid) return a.valid > b.valid;
              return a.name < b.name;
            });
  for (size_t i = 0; i < s->teams.size(); ++i) s->teamAt[s->teams[i].name] = i;
  // The volunteers are in rank order already: each team's first members
  // met are its leaders.
  for (size_t i = 0; i < s->volunteers.size(); ++i) {
    auto at = s->teamAt.find(s->volunteers[i].team);
    // Volunteers of no team have no entry in teamAt.
    if (at == s->teamAt.end()) continue;
    std::vector<size_t>& leaders = s->teams[at->second].leaders;
    if (leaders.size() < kLeadersShown) leaders.push_back(i);
  }
}

// Counts results per hour and per team's day from since (the start of a
// day) on, over what previous held before it.
std::string CountHours(Store& store, int64_t now, int64_t since,
                       const WebSnapshot* previous, WebSnapshot* s) {
  // With now in hour 1000 and kChartDays 7, firstHour is 1000 - 168 + 1 = 833, which keeps the
  // current hour and the 167 before it; firstDay keeps kHistoryDays days ending today in the same
  // way.
  const int64_t firstHour = now / kHour - kChartDays * 24 + 1;
  const int64_t firstDay = now / kDay - kHistoryDays + 1;
  if (previous != nullptr) {
    for (auto [hour, n] : previous->hours) {
      // Hours from since on are left out here because the store's tallies below recount them;
      // copying them as well would count them twice.
      if (hour >= firstHour && hour < since / kHour) s->hours[hour] = n;
    }
    for (const auto& [team, days] : previous->teamDays) {
      for (auto [day, n] : days) {
        if (day >= firstDay && day < since / kDay) s->teamDays[team][day] = n;
      }
    }
  }
  std::vector<HourTally> tallies;
  std::string error = store.HourTallies(since, &tallies);
  if (!error.empty()) return error;
  for (const HourTally& t : tallies) {
    if (t.hour >= firstHour) s->hours[t.hour] += t.results;
    if (IsTeam(t.team) && t.hour / 24 >= firstDay) s->teamDays[t.team][t.hour / 24] += t.results;
  }
  return "";
}

}  // namespace

bool IsTeam(const std::string& name) {
  return !name.empty() && name != "0";
}

std::string BuildWebSnapshot(Store& store, int64_t now, const WebSnapshot* previous,
                             WebSnapshot* out) {
  *out = WebSnapshot{};
  WebSnapshot s;
  s.builtAt = now;
  // Results may be committed a little after the time they carry, so the
  // day before the last build is counted again with every later one.
  const int64_t since = previous != nullptr
                            ? (previous->builtAt / kDay - 1) * kDay
                            : (now / kDay - kHistoryDays + 1) * kDay;
  std::string error = store.UnitCounts(&s.queued, &s.out, &s.done, &s.failed);
  if (error.empty()) error = store.ActiveHosts(now - kDay, &s.activeHosts);
  if (error.empty()) error = store.Standings(&s.volunteers);
  if (error.empty()) error = CountHours(store, now, since, previous, &s);
  if (error.empty()) error = store.FailedUnits(kFailedShown, &s.failedUnits);
  if (error.empty()) error = store.SlowedHosts(&s.slowedHosts);
  if (!error.empty()) return error;
  s.slowedCount = s.slowedHosts.size();
  if (s.slowedHosts.size() > kSlowedShown) s.slowedHosts.resize(kSlowedShown);
  RankVolunteers(&s);
  RankTeams(&s);
  *out = std::move(s);
  return "";
}
