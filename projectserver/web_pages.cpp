/*
 * Turns a snapshot of figures into complete HTML pages. Each public entry point builds its body
 * from shared table, chart and pager helpers and hands it, with a title, to HtmlPage. Ranks are
 * positions in s.volunteers and s.teams plus one, so those lists must be in rank order. Every name
 * from the snapshot passes through HtmlEscape, or through QueryEscape inside links, while
 * captions, titles and labels built here go in as written. The linked flag decides whether names
 * become links; the ranked list, single-entry, lab and error pages always link.
 */
#include "projectserver/web_pages.h"

#include <algorithm>
#include <cstdio>

#include "projectserver/web_html.h"

namespace {

// An empty name shows as "(no name)", so a table cell or page title never comes out blank.
std::string Name(const std::string& name) {
  return name.empty() ? "(no name)" : HtmlEscape(name);
}

// Links by the public number, which is the n parameter of /volunteer.
std::string VolunteerLink(const VolunteerStanding& v, bool linked) {
  if (!linked) return Name(v.name);
  return "<a href=\"/volunteer?n=" + std::to_string(v.number) + "\">" + Name(v.name) +
         "</a>";
}

// Empty for any value IsTeam rejects, so a volunteer without a team gets an empty cell. The href
// needs no HTML escaping, because QueryEscape leaves only letters, digits, - . _ ~ and %.
std::string TeamLink(const std::string& team, bool linked) {
  if (!IsTeam(team)) return "";
  if (!linked) return HtmlEscape(team);
  return "<a href=\"/team?name=" + QueryEscape(team) + "\">" + HtmlEscape(team) + "</a>";
}

// Right-aligned through class n, with its digits grouped by commas.
std::string Cell(int64_t n) {
  return "<td class=\"n\">" + Grouped(n) + "</td>";
}

// A table of the volunteers from index begin to end, by rank.
std::string VolunteerTable(const WebSnapshot& s, size_t begin, size_t end, bool linked,
                           const std::string& caption) {
  // The caption goes in as given, so callers pass only text built in this file.
  std::string html =
      "<div class=\"wide\"><table>\n<caption>" + caption +
      "</caption>\n<thead><tr><th scope=\"col\" class=\"n\">Rank</th><th "
      "scope=\"col\">Volunteer</th><th scope=\"col\" class=\"n\">No.</th><th "
      "scope=\"col\">Team</th><th scope=\"col\" class=\"n\">Credit</th><th scope=\"col\" "
      "class=\"n\">Valid results</th><th scope=\"col\" class=\"n\">Hosts</th></tr></thead>"
      "\n<tbody>\n";
  // Stops at end or at the end of the list, whichever comes first, so a range past the last
  // volunteer gives a table with an empty body. The rank cell is the index plus one.
  for (size_t i = begin; i < end && i < s.volunteers.size(); ++i) {
    const VolunteerStanding& v = s.volunteers[i];
    html += "<tr>" + Cell(static_cast<int64_t>(i + 1)) + "<td>" + VolunteerLink(v, linked) +
            "</td>" + Cell(v.number) + "<td>" + TeamLink(v.team, linked) + "</td>" +
            Cell(v.credit) + Cell(v.valid) + Cell(v.hosts) + "</tr>\n";
  }
  return html + "</tbody></table></div>\n";
}

std::string TeamTable(const WebSnapshot& s, size_t begin, size_t end, bool linked,
                      const std::string& caption) {
  std::string html =
      "<div class=\"wide\"><table>\n<caption>" + caption +
      "</caption>\n<thead><tr><th scope=\"col\" class=\"n\">Rank</th><th "
      "scope=\"col\">Team</th><th scope=\"col\" class=\"n\">Members</th><th scope=\"col\" "
      "class=\"n\">Credit</th><th scope=\"col\" class=\"n\">Valid results</th><th "
      "scope=\"col\" class=\"n\">Hosts</th></tr></thead>\n<tbody>\n";
  for (size_t i = begin; i < end && i < s.teams.size(); ++i) {
    const TeamStanding& t = s.teams[i];
    html += "<tr>" + Cell(static_cast<int64_t>(i + 1)) + "<td>" + TeamLink(t.name, linked) +
            "</td>" + Cell(t.members) + Cell(t.credit) + Cell(t.valid) + Cell(t.hosts) +
            "</tr>\n";
  }
  return html + "</tbody></table></div>\n";
}

// Results per day over the last kHistoryDays, as a chart and, for readers
// who cannot see it, as a table of the days that had any.
std::string DaysChart(const std::map<int64_t, int64_t>& days, int64_t now) {
  // Days are counted from 1970 in UTC, so last is today's day number. The window is the
  // kHistoryDays days ending with today, and a day missing from the map counts 0.
  const int64_t last = now / 86400;
  std::vector<ChartBar> bars;
  std::string rows;
  int64_t total = 0;
  for (int64_t day = last - kHistoryDays + 1; day <= last; ++day) {
    auto found = days.find(day);
    const int64_t n = found == days.end() ? 0 : found->second;
    total += n;
    // Every seventh bar, counting back from today and including today, is labelled with its month
    // and day; substr(5) drops the "YYYY-" of "YYYY-MM-DD".
    bars.push_back({(last - day) % 7 == 0 ? DayName(day).substr(5) : "", n});
    if (n > 0) {
      // Each row goes in front of the earlier ones, so the table lists the newest day first while
      // the chart runs oldest first.
      rows = "<tr><th scope=\"row\">" + DayName(day) + "</th>" + Cell(n) + "</tr>\n" + rows;
    }
  }
  const std::string summary = "Results per day over the last " +
                              std::to_string(kHistoryDays) + " days: " + Grouped(total) +
                              " in all";
  std::string html = "<h2>Results per day</h2>\n<figure>" + BarChart(bars, summary) +
                     "<figcaption>" + summary + ".</figcaption></figure>\n";
  // No table is added when no day in the window had a result.
  if (rows.empty()) return html;
  return html + "<details><summary>The days as a table</summary><table><thead><tr><th "
                "scope=\"col\">Day (UTC)</th><th scope=\"col\" class=\"n\">Results</th>"
                "</tr></thead><tbody>\n" +
         rows + "</tbody></table></details>\n";
}

std::string HoursChart(const WebSnapshot& s) {
  // Hours are counted from 1970 like days, so hour / 24 is the day an hour falls on, and an hour
  // divisible by 24 starts a UTC day and gets a date label.
  const int64_t last = s.builtAt / 3600;
  std::vector<ChartBar> bars;
  int64_t total = 0, most = 0;
  for (int64_t hour = last - kChartDays * 24 + 1; hour <= last; ++hour) {
    auto found = s.hours.find(hour);
    const int64_t n = found == s.hours.end() ? 0 : found->second;
    total += n;
    // most serves only the summary text; BarChart finds its own largest value for scaling.
    most = std::max(most, n);
    bars.push_back({hour % 24 == 0 ? DayName(hour / 24).substr(5) : "", n});
  }
  const std::string summary = "Results per hour over the last " +
                              std::to_string(kChartDays) + " days: " + Grouped(total) +
                              " in all, at most " + Grouped(most) + " in one hour";
  return "<h2>Results per hour</h2>\n<figure>" + BarChart(bars, summary) + "<figcaption>" +
         summary + ".</figcaption></figure>\n";
}

// Links to the pages before and after page of a list of count rows.
std::string Pager(const std::string& path, size_t page, size_t count) {
  // At least one page, so an empty list reads "Page 1 of 1". 120 rows at 50 a page give (120 + 49)
  // / 50 = 3 pages.
  const size_t pages = std::max<size_t>(1, (count + kRowsPerPage - 1) / kRowsPerPage);
  std::string html = "<nav aria-label=\"Pages\"><p>";
  if (page > 1) {
    // Clamped to the last page, so from a page past the end, say page 9 of 3, Previous leads to
    // page 3.
    html += "<a rel=\"prev\" href=\"" + path + "?page=" +
            std::to_string(std::min(page - 1, pages)) + "\">Previous page</a> ";
  }
  html += "Page " + Grouped(static_cast<int64_t>(page)) + " of " +
          Grouped(static_cast<int64_t>(pages));
  // Next appears only on pages before the last.
  if (page < pages) {
    html += " <a rel=\"next\" href=\"" + path + "?page=" + std::to_string(page + 1) +
            "\">Next page</a>";
  }
  return html + "</p></nav>\n";
}

// Callers pass name and id only as literals from this file, so neither is escaped. Each figure's
// cell carries a fixed id.
std::string Figure(const char* name, int64_t n, const char* id) {
  return "<tr><th scope=\"row\">" + std::string(name) + "</th><td class=\"n\" id=\"" + id +
         "\">" + Grouped(n) + "</td></tr>\n";
}

}  // namespace

std::string OverviewPage(const WebSnapshot& s, bool linked) {
  // The Volunteers and Teams figures are the lengths of the ranked lists, so they count only the
  // entries the snapshot lists.
  std::string body =
      "<h2>Units</h2>\n<table><caption>Units by state</caption><tbody>\n" +
      Figure("Queued", s.queued, "units-queued") + Figure("Out", s.out, "units-out") +
      Figure("Done", s.done, "units-done") + Figure("Failed", s.failed, "units-failed") +
      "</tbody></table>\n<h2>Volunteers</h2>\n<table><caption>Volunteers and their "
      "work</caption><tbody>\n" +
      Figure("Volunteers", static_cast<int64_t>(s.volunteers.size()), "volunteers") +
      Figure("Teams", static_cast<int64_t>(s.teams.size()), "teams") +
      Figure("Hosts with a result in the last day", s.activeHosts, "active-hosts") +
      Figure("Valid results", s.valid, "valid-results") +
      Figure("Credit granted", s.credit, "credit-granted") + "</tbody></table>\n" +
      HoursChart(s);
  // The same table helpers with begin 0 show the top kLeadersShown entries, or fewer when the list
  // is shorter.
  body += VolunteerTable(s, 0, kLeadersShown, linked, "Volunteers with the most credit");
  body += TeamTable(s, 0, kLeadersShown, linked, "Teams with the most credit");
  return HtmlPage("Project overview", body, linked, s.builtAt);
}

std::string VolunteersPage(const WebSnapshot& s, size_t page) {
  // page counts from 1: page 3 starts at index 100 and lists ranks 101 to 150. The pager goes both
  // above and below the table.
  const size_t begin = (page - 1) * kRowsPerPage;
  std::string body = Pager("/volunteers", page, s.volunteers.size()) +
                     VolunteerTable(s, begin, begin + kRowsPerPage, true,
                                    "Volunteers by credit, from rank " +
                                        Grouped(static_cast<int64_t>(begin + 1))) +
                     Pager("/volunteers", page, s.volunteers.size());
  return HtmlPage("Volunteers", body, true, s.builtAt);
}

std::string TeamsPage(const WebSnapshot& s, size_t page) {
  const size_t begin = (page - 1) * kRowsPerPage;
  std::string body = Pager("/teams", page, s.teams.size()) +
                     TeamTable(s, begin, begin + kRowsPerPage, true,
                               "Teams by credit, from rank " +
                                   Grouped(static_cast<int64_t>(begin + 1))) +
                     Pager("/teams", page, s.teams.size());
  return HtmlPage("Teams", body, true, s.builtAt);
}

std::string VolunteerPage(const WebSnapshot& s, size_t at,
                          const std::vector<std::pair<int64_t, int64_t>>& days) {
  // at() throws std::out_of_range when the index is past the end of the list.
  const VolunteerStanding& v = s.volunteers.at(at);
  std::string body = "<table><caption>Standing</caption><tbody>\n" +
                     Figure("Rank", static_cast<int64_t>(at + 1), "rank") +
                     Figure("Credit", v.credit, "credit") +
                     Figure("Valid results", v.valid, "valid") +
                     Figure("Hosts", v.hosts, "hosts");
  if (IsTeam(v.team)) {
    body += "<tr><th scope=\"row\">Team</th><td>" + TeamLink(v.team, true) + "</td></tr>\n";
  }
  // The pairs become a map keyed by day for DaysChart; where a day repeats, the map keeps the
  // first pair.
  body += "</tbody></table>\n" + DaysChart({days.begin(), days.end()}, s.builtAt);
  // Name escapes the volunteer's name, as HtmlPage expects of its title.
  return HtmlPage(Name(v.name) + " (volunteer no. " + std::to_string(v.number) + ")", body,
                  true, s.builtAt);
}

std::string TeamPage(const WebSnapshot& s, size_t at) {
  const TeamStanding& t = s.teams.at(at);
  std::string body = "<table><caption>Standing</caption><tbody>\n" +
                     Figure("Rank", static_cast<int64_t>(at + 1), "rank") +
                     Figure("Members", t.members, "members") +
                     Figure("Credit", t.credit, "credit") +
                     Figure("Valid results", t.valid, "valid") +
                     Figure("Hosts", t.hosts, "hosts") + "</tbody></table>\n";
  // A team with no entry in teamDays gets an empty map, so its chart shows only zeros and no table
  // follows.
  auto days = s.teamDays.find(t.name);
  body += DaysChart(days == s.teamDays.end() ? std::map<int64_t, int64_t>{} : days->second,
                    s.builtAt);
  std::string rows;
  // leaders holds indices into s.volunteers, so the rank shown is the member's overall rank, not
  // its place within the team.
  for (size_t i : t.leaders) {
    const VolunteerStanding& v = s.volunteers[i];
    rows += "<tr>" + Cell(static_cast<int64_t>(i + 1)) + "<td>" + VolunteerLink(v, true) +
            "</td>" + Cell(v.credit) + Cell(v.valid) + "</tr>\n";
  }
  body += "<h2>Members with the most credit</h2>\n<div class=\"wide\"><table><thead><tr><th "
          "scope=\"col\" class=\"n\">Rank</th><th scope=\"col\">Volunteer</th><th "
          "scope=\"col\" class=\"n\">Credit</th><th scope=\"col\" class=\"n\">Valid "
          "results</th></tr></thead><tbody>\n" +
          rows + "</tbody></table></div>\n";
  // The team name is escaped here because HtmlPage writes its title exactly as given.
  return HtmlPage("Team " + HtmlEscape(t.name), body, true, s.builtAt);
}

namespace {

// Hosts by their volunteer's name and tag (never its user ID) and their
// machine number, which is 1 to 8 and names no one.
std::string SlowedHosts(const WebSnapshot& s) {
  // slowedCount is the number of slowed hosts, and slowedHosts may hold fewer of them. When it
  // does, a sentence says how many are listed.
  std::string html = "<h2>Slowed hosts</h2>\n<p>" +
                     Grouped(static_cast<int64_t>(s.slowedCount)) +
                     " hosts get one unit a day: their latest judged result was invalid, "
                     "and they stay slowed until one is valid.";
  if (s.slowedCount > s.slowedHosts.size()) {
    html += " The " + Grouped(static_cast<int64_t>(s.slowedHosts.size())) +
            " with the most invalid results are listed.";
  }
  html += "</p>\n";
  // With no hosts listed, the section is just the paragraph.
  if (s.slowedHosts.empty()) return html;
  html += "<div class=\"wide\"><table id=\"slowed-hosts\"><caption>Slowed hosts, most "
          "invalid results first</caption><thead><tr><th scope=\"col\">Volunteer</th><th "
          "scope=\"col\" class=\"n\">Machine</th><th scope=\"col\" class=\"n\">Invalid "
          "results</th><th scope=\"col\" class=\"n\">Valid results</th><th "
          "scope=\"col\">Last invalid result</th></tr></thead><tbody>\n";
  for (const SlowedHost& h : s.slowedHosts) {
    // The label is escaped; the machine number and the counts go through Cell.
    html += "<tr><td>" + HtmlEscape(h.label) + "</td>" + Cell(h.machine) + Cell(h.invalid) +
            Cell(h.valid) + "<td>" + TimeElement(h.lastInvalidAt) + "</td></tr>\n";
  }
  return html + "</tbody></table></div>\n";
}

}  // namespace

// What a lab watches for: units no quorum settled, and hosts that return
// wrong results.
std::string LabPage(const WebSnapshot& s) {
  // Follows the same pattern as the slowed hosts: the count of failed units, a note when
  // failedUnits lists fewer, and a table only when it lists any.
  std::string body = "<h2>Failed units</h2>\n<p>" + Grouped(s.failed) +
                     " units failed: their results never reached a quorum.";
  if (s.failed > static_cast<int64_t>(s.failedUnits.size())) {
    body += " The latest " + Grouped(static_cast<int64_t>(s.failedUnits.size())) +
            " are listed.";
  }
  body += "</p>\n";
  if (!s.failedUnits.empty()) {
    body += "<div class=\"wide\"><table><caption>Failed units, latest first</caption><thead>"
            "<tr><th scope=\"col\" class=\"n\">Unit</th><th scope=\"col\">Name</th><th "
            "scope=\"col\">Core</th><th scope=\"col\" class=\"n\">Results</th></tr></thead>"
            "<tbody>\n";
    char core[16];
    for (const FailedUnit& u : s.failedUnits) {
      // The core is shown in lower-case hexadecimal, without a 0x prefix.
      std::snprintf(core, sizeof core, "%x", u.core);
      body += "<tr>" + Cell(u.number) + "<td>" + HtmlEscape(u.name) + "</td><td>" + core +
              "</td>" + Cell(u.results) + "</tr>\n";
    }
    body += "</tbody></table></div>\n";
  }
  // The slowed hosts' section follows the failed units on the same page.
  return HtmlPage("For the lab", body + SlowedHosts(s), true, s.builtAt);
}

std::string ErrorPage(int status, const std::string& message, int64_t now) {
  // The message is escaped. now is shown in the footer as the moment the figures were read, and
  // the page links back to the overview.
  return HtmlPage("Error " + std::to_string(status),
                  "<p>" + HtmlEscape(message) + "</p>\n<p><a href=\"/\">To the overview</a></p>\n",
                  true, now);
}
