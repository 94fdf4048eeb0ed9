/*
 * Builds a self-contained HTML statistics page. StatsPage writes the headline total and calls
 * Chart once for volunteers and once for teams. Chart draws an inline SVG bar chart of at most
 * kBarsShown rows, sized from the entry count and from the first entry's credit. Every label
 * passes through HtmlEscape.
 */
#include "projectserver/stats_page.h"

#include <algorithm>

namespace {

// Bars shown per chart; the rest are summed into one line below it.
constexpr size_t kBarsShown = 25;
// Pixel geometry: the SVG is kLabelWidth + kBarSpace + 80 = 740 wide, and each row takes 22 px.
constexpr int kBarHeight = 22;
constexpr int kLabelWidth = 220;
constexpr int kBarSpace = 440;

std::string Chart(const char* title, const std::vector<VolunteerTally>& tallies) {
  std::string html = "<h2>" + std::string(title) + "</h2>\n";
  if (tallies.empty()) return html + "<p>No results yet.</p>\n";
  const size_t shown = std::min(tallies.size(), kBarsShown);
  // Bars are scaled to the first entry's credit. The floor of 1 keeps a top credit of 0 from
  // dividing by zero.
  const int64_t most = std::max<int64_t>(1, tallies.front().credit);
  // With 25 rows shown: 25 * 22 + 4 = 554 px, which leaves 2 px above the first row and 2 px below
  // the last.
  const int height = static_cast<int>(shown) * kBarHeight + 4;
  html += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
          std::to_string(kLabelWidth + kBarSpace + 80) + "\" height=\"" +
          std::to_string(height) + "\" role=\"img\">\n";
  for (size_t i = 0; i < shown; ++i) {
    const VolunteerTally& t = tallies[i];
    const int y = static_cast<int>(i) * kBarHeight + 2;
    // With credit 50 and most 200: 50 * 440 / 200 = 110 px. The 2 px minimum keeps a zero credit
    // visible.
    const int width = std::max<int>(2, static_cast<int>(t.credit * kBarSpace / most));
    // The placeholder is substituted before escaping, and so it is escaped too.
    const std::string label = HtmlEscape(t.label.empty() ? "(no name)" : t.label);
    html += "<text x=\"" + std::to_string(kLabelWidth - 8) + "\" y=\"" +
            std::to_string(y + 15) + "\" text-anchor=\"end\">" + label + "</text>";
    html += "<rect x=\"" + std::to_string(kLabelWidth) + "\" y=\"" + std::to_string(y) +
            "\" width=\"" + std::to_string(width) + "\" height=\"" +
            std::to_string(kBarHeight - 4) + "\" rx=\"3\" fill=\"" +
            (i == 0 ? "#d98a1c" : "#3a7bbf") + "\"/>";
    // The figure starts 6 px past the end of the bar; pending credit is shown only when positive.
    html += "<text x=\"" + std::to_string(kLabelWidth + width + 6) + "\" y=\"" +
            std::to_string(y + 15) + "\">" + std::to_string(t.credit) +
            (t.pending > 0 ? " (+" + std::to_string(t.pending) + " pending)" : "") +
            "</text>\n";
  }
  html += "</svg>\n";
  // Entries past the shown rows are counted and their credit summed into a single line.
  if (tallies.size() > shown) {
    int64_t rest = 0;
    for (size_t i = shown; i < tallies.size(); ++i) rest += tallies[i].credit;
    html += "<p>And " + std::to_string(tallies.size() - shown) + " more with " +
            std::to_string(rest) + " credit.</p>\n";
  }
  return html;
}

}  // namespace

// Replaces the five characters that could open a tag, start an entity or end a quoted attribute;
// every other byte is copied as is.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string StatsPage(const std::vector<VolunteerTally>& volunteers,
                      const std::vector<VolunteerTally>& teams) {
  // The headline sums volunteer credit only; team tallies and pending counts are not added.
  int64_t total = 0;
  for (const VolunteerTally& v : volunteers) total += v.credit;
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<title>Project statistics</title>\n"
         "<style>body{font-family:sans-serif;margin:2em;color:#222}"
         "svg text{font-size:13px}</style></head><body>\n"
         "<h1>Project statistics</h1>\n<p>" +
         std::to_string(total) + " credit granted to " + std::to_string(volunteers.size()) +
         " volunteers in " + std::to_string(teams.size()) + " teams.</p>\n" +
         Chart("Credit per volunteer", volunteers) + Chart("Credit per team", teams) +
         "</body></html>\n";
}
