#include <cstdint>
#include <string>

#include "facts/options.h"
#include "output/log.h"

namespace {

constexpr size_t kBannerWidth = 79;

// Each edition's label, with its blanks. This console program is subtype 2;
// on this platform it is a Linux console edition and says so.
const char* EditionLabel(int32_t subtype) {
  switch (subtype) {
    case 1:
      return " Windows graphical ";
    case 2:
      return " Linux console ";
    case 3:
      return " Windows screensaver ";
    case 4:
      return " Windows unobtrusive ";
    case 5:
      return " Partner edition ";
    case 6:
      return " Linux console ";
    case 7:
      return " Mac OS X graphical ";
    case 8:
      return " Mac OS X console ";
    default:
      return "";
  }
}

}  // namespace

void PrintBanner() {
  std::string first = std::string("#") + EditionLabel(ClientSubtype);
  first.resize(kBannerWidth, '#');
  const std::string rule(kBannerWidth, '#');

  LogWrite("\n%s\n", first.c_str());
  LogWrite("%s\n", rule.c_str());
  LogWrite("\n");
  LogWrite("                       Tarvex Client Version %s\n", CLIENT_VERSION);
  LogWrite("\n");
  LogWrite("                          %s\n", PROJECT_SITE);
  LogWrite("\n");
  LogWrite("%s\n", rule.c_str());
  LogWrite("%s\n", rule.c_str());
  LogWrite("\n");
}
