// The pieces every public page is built of: escaping, the page's frame
// (head, inline style, the sections' links), and bar charts as inline SVG.
// Pages need no script and load nothing but themselves: the frame forbids
// every outside resource. Every text from outside (a volunteer's name, a
// team's, a unit's) goes through HtmlEscape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// text with & < > " ' as character references, and control characters
// (which HTML does not allow) as U+FFFD.
std::string HtmlEscape(std::string_view text);

// text as a URL query value: every byte but letters, digits and - . _ ~
// as %XX.
std::string QueryEscape(std::string_view text);

// n with a comma between each group of three digits: "12,345".
std::string Grouped(int64_t n);

// "YYYY-MM-DD" of a day counted since 1970-01-01 (UTC).
std::string DayName(int64_t day);

// A <time> element of a moment (seconds since 1970): "YYYY-MM-DD HH:MM
// UTC", with the exact second in its datetime attribute.
std::string TimeElement(int64_t seconds);

// A whole HTML5 page: title (already escaped) in its head and as the main
// heading, body inside <main>. With linked set, the sections' links lead the
// page (a live server); without, the page stands alone (a file). asOf: the
// moment the figures were read, shown below them.
std::string HtmlPage(const std::string& title, const std::string& body, bool linked,
                     int64_t asOf);

// One bar of a chart: its label under the axis ("" for none) and value.
struct ChartBar {
  std::string label;
  int64_t value;
};

// A bar chart, one bar per entry, oldest first, as an inline SVG image whose
// accessible name is summary (already escaped).
std::string BarChart(const std::vector<ChartBar>& bars, const std::string& summary);
