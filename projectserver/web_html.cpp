/*
 * Builds the pieces every public page shares, as strings: escapers for HTML text and URL query
 * values, number and UTC date formatting, the page frame, and SVG bar charts. HtmlPage wraps a
 * caller's already escaped title and body in a fixed head whose Content-Security-Policy allows
 * only inline style and data: images. It adds the sections' links, the skip link and the feed
 * links only when linked is set. BarChart scales its bars to the largest value inside a fixed
 * viewBox that the stylesheet stretches to the page width. No function here keeps state between
 * calls.
 */
#include "projectserver/web_html.h"

#include <algorithm>
#include <ctime>

namespace {

// Nothing from outside the page, no script, and no frame around it.
constexpr const char* kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    // An icon of its own, so that browsers ask for no /favicon.ico.
    "<link rel=\"icon\" href=\"data:,\">\n";

// Inline, because the head's policy admits styles only through 'unsafe-inline' and loads no
// stylesheet file. The .skip link sits off-screen until keyboard focus brings it into view, and
// class n right-aligns numbers in tabular figures.
constexpr const char* kStyle =
    "<style>\n"
    "body{font-family:system-ui,sans-serif;margin:0 auto;max-width:60em;padding:0 1em;"
    "color:#1b1b1b;background:#fff;line-height:1.45}\n"
    "a{color:#0b57a4}\n"
    "a:focus-visible,a:focus{outline:3px solid #c25e00;outline-offset:2px}\n"
    ".skip{position:absolute;left:-999em}\n.skip:focus{left:1em;top:1em;background:#fff}\n"
    "nav ul{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:.4em 1.2em}\n"
    "table{border-collapse:collapse;margin:.5em 0 1.5em}\n"
    "th,td{padding:.3em .7em;border-bottom:1px solid #ccc;text-align:left}\n"
    "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    ".wide{overflow-x:auto}\n"
    "caption{text-align:left;font-weight:bold;padding:.3em 0}\n"
    "svg{width:100%;height:auto;max-width:48em}\n"
    "svg text{font-size:11px;fill:#444}\n"
    "footer{color:#555;font-size:.9em;margin:2em 0}\n"
    "</style>\n";

// Added only to pages built with linked set, as are the skip link and the feed links.
constexpr const char* kSections =
    "<nav aria-label=\"Sections\"><ul>"
    "<li><a href=\"/\">Overview</a></li>"
    "<li><a href=\"/volunteers\">Volunteers</a></li>"
    "<li><a href=\"/teams\">Teams</a></li>"
    "<li><a href=\"/lab\">Lab</a></li>"
    "</ul></nav>\n";

std::string Number(int64_t n) {
  return std::to_string(n);
}

}  // namespace

// Walks byte by byte. Bytes from 0x80 up pass through, so UTF-8 sequences stay whole, while each
// byte below 0x20, and 0x7F, becomes the three UTF-8 bytes of U+FFFD. Example: "a<b" gives
// "a&lt;b".
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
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
        if (u < 0x20 || u == 0x7f) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Spaces become %20, never +. Each other byte outside letters, digits and - . _ ~ becomes % and
// two upper-case hex digits: byte 0xC3 gives %C3 (high nibble 12, low 3), and "Team A" gives
// "Team%20A".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Groups the magnitude's digits from the right: a comma goes before digit i when the count of
// digits from i onward is a multiple of three. 1234567 has 7 digits, so commas go before i=1 (6
// left) and i=4 (3 left), giving "1,234,567"; -1000 gives "-1,000".
std::string Grouped(int64_t n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Day 0 is 1970-01-01 and day 1 starts at second 86400. gmtime_r reads the moment in UTC, never in
// the server's zone.
std::string DayName(int64_t day) {
  const time_t at = static_cast<time_t>(day * 86400);
  tm t{};
  gmtime_r(&at, &t);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &t);
  return text;
}

std::string TimeElement(int64_t seconds) {
  const time_t at = static_cast<time_t>(seconds);
  tm t{};
  gmtime_r(&at, &t);
  char machine[32], shown[32];
  // The datetime attribute keeps the exact second in ISO 8601 form with Z; the shown text drops
  // the seconds.
  strftime(machine, sizeof machine, "%Y-%m-%dT%H:%M:%SZ", &t);
  strftime(shown, sizeof shown, "%Y-%m-%d %H:%M UTC", &t);
  return std::string("<time datetime=\"") + machine + "\">" + shown + "</time>";
}

// The title is written unescaped twice, into <title> and <h1>, so callers must pass it escaped.
// The skip link's #main target is the id of the main element below.
std::string HtmlPage(const std::string& title, const std::string& body, bool linked,
                     int64_t asOf) {
  std::string page = kHead;
  page += "<title>" + title + "</title>\n" + kStyle + "</head>\n<body>\n";
  if (linked) page += "<a class=\"skip\" href=\"#main\">Skip to the figures</a>\n";
  page += "<header>\n";
  if (linked) page += kSections;
  page += "</header>\n<main id=\"main\">\n<h1>" + title + "</h1>\n" + body +
          "</main>\n<footer><p>Figures as of " + TimeElement(asOf) + ".";
  if (linked) {
    page += " For stats sites: <a href=\"/export/users.json\">users.json</a>, "
            "<a href=\"/export/teams.json\">teams.json</a>.";
  }
  return page + "</p></footer>\n</body>\n</html>\n";
}

std::string BarChart(const std::vector<ChartBar>& bars, const std::string& summary) {
  // Drawn in a fixed box that the page scales to its width.
  constexpr int kWidth = 720, kHeight = 180, kBottom = 20, kTop = 14;
  // Starting at 1 keeps the division below defined when bars is empty or every value is 0.
  int64_t most = 1;
  for (const ChartBar& b : bars) most = std::max(most, b.value);
  // Each bar gets an equal slice of the width: 30 bars give step 24 and width 23, which leaves a
  // 1-unit gap. With more bars than units of width, every bar is still at least 1 wide.
  const double step = bars.empty() ? kWidth : static_cast<double>(kWidth) / bars.size();
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    Number(kWidth) + " " + Number(kHeight) +
                    "\" role=\"img\"><title>" + summary + "</title>\n";
  // The largest value labels the top left corner as the chart's only scale mark.
  svg += "<text x=\"0\" y=\"10\">" + Grouped(most) + "</text>";
  svg += "<line x1=\"0\" y1=\"" + Number(kHeight - kBottom) + "\" x2=\"" + Number(kWidth) +
         "\" y2=\"" + Number(kHeight - kBottom) + "\" stroke=\"#888\"/>\n";
  // Bars rise from the axis at y 160 into 146 units, leaving 14 at the top for the scale label. A
  // value of 50 when the largest is 200 draws 50*146/200 = 36 units tall.
  const int space = kHeight - kBottom - kTop;
  for (size_t i = 0; i < bars.size(); ++i) {
    const int x = static_cast<int>(i * step);
    const int width = std::max(1, static_cast<int>(step) - 1);
    if (bars[i].value > 0) {
      // Any positive value gets at least 1 unit, so a small count beside a large one stays
      // visible; a 0 leaves its slot empty.
      const int h = std::max<int>(1, static_cast<int>(bars[i].value * space / most));
      svg += "<rect x=\"" + Number(x) + "\" y=\"" + Number(kHeight - kBottom - h) +
             "\" width=\"" + Number(width) + "\" height=\"" + Number(h) +
             "\" fill=\"#2f6fb0\"/>";
    }
    // Labels are written at y 175, below the axis, and go in as given.
    if (!bars[i].label.empty()) {
      svg += "<text x=\"" + Number(x) + "\" y=\"" + Number(kHeight - 5) + "\">" +
             bars[i].label + "</text>";
    }
  }
  return svg + "\n</svg>\n";
}
