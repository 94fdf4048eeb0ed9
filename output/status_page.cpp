/*
 * Builds the status page as one string from the username and team settings and writes it over the
 * old file in a single write. Each value goes through HtmlText where it appears as text and
 * through UrlQueryValue where it ends a statistics address; a missing or empty value shows as
 * "unknown" and gives an address without a query. A failure to open, to write the whole page or to
 * close is logged at LEVEL_PROGRESS, and the function returns normally either way.
 */
#include "output/status_page.h"

#include <string>

#include "facts/settings.h"
#include "output/log.h"
#include "runtime/config.h"
#include "runtime/file.h"

namespace {

// A missing key and an empty value both become "", so callers need only test for empty.
std::string SettingOrEmpty(const char* key) {
  const char* value = ConfigGet(&SettingsFile, "settings", key);
  return value != nullptr ? value : "";
}

// Escapes the four characters that could start markup or end a quoted attribute; every other byte,
// including non-ASCII ones, is copied unchanged.
std::string HtmlText(const std::string& text) {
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
      default:
        out += c;
    }
  }
  return out;
}

// Percent-encodes everything but the unreserved characters of a URL.
std::string UrlQueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned char so the shift and mask always index within kHex; for example
  // '&' (0x26) becomes "%26".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A statistics address: the page, with "?q=" and the value when there is one.
std::string StatisticsAddress(const char* path, const std::string& value) {
  // With an empty value the bare page address is returned.
  std::string address = std::string(PROJECT_SITE) + path;
  if (!value.empty()) address += "?q=" + UrlQueryValue(value);
  return address;
}

// "<label><a href="address">text</a><br>\n"
std::string LinkLine(const char* label, const std::string& address,
                     const std::string& text) {
  return std::string(label) + "<a href=\"" + address + "\">" + text + "</a><br>\n";
}

std::string PageText(const std::string& user, const std::string& team) {
  const std::string site = PROJECT_SITE;
  const std::string personal = StatisticsAddress("/cgi-bin/userpage", user);
  const std::string teamPage = StatisticsAddress("/cgi-bin/teampage", team);
  const std::string projects = site + "/cgi-bin/allprojects";
  const std::string downloads = site + "/download.html";

  std::string page =
      "<html>\n"
      "<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n"
      "<title>My Tarvex Page</title></head>\n"
      "<body bgcolor=\"#FFFFFF\" text=\"#663333\" link=\"#CC3300\" vlink=\"#CC3300\">\n"
      "<div align=\"center\">\n"
      "<font face=\"Book Antiqua, Times\">\n"
      "<h1><b>My  Tarvex  Home</b></h1>\n"
      "</font>\n"
      "</div>\n"
      "<hr>\n"
      "<font size=\"+1\">\n";
  page += "<p><u>Your information</u><br>\n";
  // The raw value decides "unknown"; only a non-empty value is escaped.
  page += "User name: " + (user.empty() ? "unknown" : HtmlText(user)) + "<br>\n";
  page += "Team number: " + (team.empty() ? "unknown" : HtmlText(team)) + "<br>\n";
  page +=
      "<p><u>Current/latest unit</u><br>\nUnit name, download time, progress: "
      "<a href=unitinfo.txt>unitinfo.txt</a><br>\n";
  page += "<p><u>Statistics</u><br>\n";
  // The address is both the target and the visible text; it holds only unreserved characters and
  // percent escapes, so it needs no HTML escaping.
  page += LinkLine("Personal statistics: ", personal, personal);
  page += LinkLine("Team statistics: ", teamPage, teamPage);
  page += "<p><u>Project links</u><br>\n";
  page += LinkLine("Home page: ", site + "/", " " + site);
  page += LinkLine("Current project descriptions: ", projects, projects);
  page += LinkLine("Downloads: ", downloads, " " + downloads);
  page += "<p>\n(If any of the above links appear broken, please visit our <a href=\"" +
          site +
          "/\">home page</a> for current links or an upgraded client program.)<br>\n";
  page += "</font>\n</body>\n</html>\n";
  return page;
}

}  // namespace

void WriteStatusPage() {
  const std::string page = PageText(SettingOrEmpty("username"), SettingOrEmpty("team"));
  // FILE_TRUNCATE keeps the tail of an older, longer page from outliving a shorter new one.
  FileHandle file = {};
  bool written = false;
  if (FileOpen(&file, STATUS_PAGE_NAME, FILE_WRITE | FILE_CREATE | FILE_TRUNCATE,
               FILE_LOCK_EXCLUSIVE) == 0) {
    uint64_t done = 0;
    // A short write counts as failure: done must equal the page size.
    written =
        FileWrite(&file, &done, page.data(), page.size()) == 0 && done == page.size();
    // The file is closed even after a failed write, and a failed close also counts as a failure.
    written = FileClose(&file) == 0 && written;
  }
  if (!written) LogAt(LEVEL_PROGRESS, "Could not write %s.\n", STATUS_PAGE_NAME);
}
