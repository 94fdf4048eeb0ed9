// The configuration dialogue answering any input on standard input, over
// any "client.cfg" it starts from. Every key the dialogue asks about ends
// up either as it was or with an answer the dialogue accepts (a user name
// of printable characters without blanks, a team number of digits, yes or
// no, a choice from the offered list, a number in the question's range),
// the file it writes loads again, and the status page it rewrites shows
// the user name and team only as text: the page has the same markup
// whatever they hold.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/configure.h"
#include "config/settings_file.h"
#include "facts/settings.h"
#include "fuzz/fuzz_support.h"
#include "output/log.h"
#include "output/status_page.h"
#include "runtime/config.h"

namespace {

constexpr const char* kAnswersPath = "answers.txt";

// The markup characters of a status page whose name and team are plain.
size_t markup = 0;

size_t MarkupIn(const std::string& page) {
  return static_cast<size_t>(std::count_if(page.begin(), page.end(),
                                           [](char c) { return c == '<' || c == '"'; }));
}

bool Printable(const std::string& text, bool blanks) {
  return std::all_of(text.begin(), text.end(), [blanks](char c) {
    return c > ' ' ? c < 127 : (blanks && c == ' ');
  });
}

bool Digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

bool InRange(const std::string& text, int32_t low, int32_t high) {
  const int32_t value = DecimalValue(text.c_str());
  return value >= low && value <= high;
}

// Whether value is one the dialogue may store for [section] key.
bool Acceptable(const std::string& section, const std::string& key,
                const std::string& value) {
  const auto is = [&](const char* s, const char* k) { return section == s && key == k; };
  if (is("settings", "username")) return !value.empty() && Printable(value, false);
  if (is("settings", "team")) return Digits(value);
  if (is("settings", "machineid")) return InRange(value, 1, 8);
  if (is("core", "checkpoint")) return InRange(value, 3, 30);
  if (is("core", "cpuusage")) return InRange(value, 5, 100);
  if (is("core", "priority")) return value == "0" || value == "96";
  if (is("clienttype", "type")) return value == "0" || value == "1" || value == "2";
  if (is("http", "host") || is("http", "port") || is("http", "proxy_name")) {
    return !value.empty() && value.size() < 64 && value.find('\n') == std::string::npos;
  }
  if (is("http", "proxy_passwd")) return true;  // a stored form, checked by its own tests
  return value == "yes" || value == "no";
}

void CheckKeys(Config* before) {
  static constexpr const char* kKeys[][2] = {
      {"settings", "username"}, {"settings", "team"},
      {"settings", "asknet"},   {"settings", "machineid"},
      {"http", "usereg"},       {"http", "active"},
      {"http", "host"},         {"http", "port"},
      {"http", "usepasswd"},    {"http", "proxy_name"},
      {"http", "proxy_passwd"}, {"core", "priority"},
      {"core", "cpuusage"},     {"core", "disableassembly"},
      {"core", "checkpoint"},   {"core", "ignoredeadlines"},
      {"clienttype", "type"},   {"clienttype", "nonet"}};
  for (const auto& [section, key] : kKeys) {
    const char* now = ConfigGet(&SettingsFile, section, key);
    if (now == nullptr) continue;
    const char* was = ConfigGet(before, section, key);
    if (was != nullptr && std::strcmp(was, now) == 0) continue;
    if (!Acceptable(section, key, now)) {
      std::fprintf(stderr, "fuzz: [%s] %s became \"%s\"\n", section, key, now);
      FUZZ_CHECK(Acceptable(section, key, now));
    }
  }
}

void FeedStandardInput(const std::string& answers) {
  fuzz::WriteWholeFile(kAnswersPath, reinterpret_cast<const uint8_t*>(answers.data()),
                       answers.size());
  const int fd = open(kAnswersPath, O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0 && dup2(fd, STDIN_FILENO) == STDIN_FILENO);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterScratchFolder();
  fuzz::SilenceStandardOutput();
  LogVerbosity = 9;
  ConfigLoad(&SettingsFile, nullptr);
  ConfigSet(&SettingsFile, "settings", "username", "plain");
  ConfigSet(&SettingsFile, "settings", "team", "0");
  WriteStatusPage();
  markup = MarkupIn(fuzz::ReadWholeFile(STATUS_PAGE_NAME));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string file = input.ConsumeRandomLengthString(2048);
  const std::string answers = input.ConsumeRemainingBytesAsString();
  std::remove(SETTINGS_FILE_NAME);
  if (!file.empty()) {
    fuzz::WriteWholeFile(SETTINGS_FILE_NAME,
                         reinterpret_cast<const uint8_t*>(file.data()), file.size());
  }
  Config before{};
  ConfigLoad(&before, SETTINGS_FILE_NAME);
  ConfigFree(&SettingsFile);
  ConfigLoad(&SettingsFile, nullptr);
  FeedStandardInput(answers);

  const int result = ConfigureInteractive();
  FUZZ_CHECK(result == 0 || result == -1);
  CheckKeys(&before);
  // The dialogue ends by reloading the file it saved: what it holds saves
  // to the same bytes.
  const std::string saved = fuzz::ReadWholeFile(SETTINGS_FILE_NAME);
  if (!saved.empty()) {
    FUZZ_CHECK(ConfigSave(&SettingsFile, "held.cfg") == 0);
    FUZZ_CHECK(fuzz::ReadWholeFile("held.cfg") == saved);
  }
  FUZZ_CHECK(MarkupIn(fuzz::ReadWholeFile(STATUS_PAGE_NAME)) == markup);
  ConfigFree(&before);
  return 0;
}
