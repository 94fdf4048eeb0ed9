#include "cores/core_environment.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kWithheldWords[] = {"PROXY",      "PASS", "SECRET", "TOKEN",
                                          "CREDENTIAL", "AUTH", "COOKIE", "KEY"};
constexpr const char* kTempNames[] = {"TMPDIR", "TEMP", "TMP"};

bool IsTempName(const std::string& name) {
  return std::any_of(std::begin(kTempNames), std::end(kTempNames),
                     [&](const char* temp) { return name == temp; });
}

// A URL with a login in it ("scheme://user:password@host/...").
bool HoldsUrlLogin(const std::string& value) {
  const size_t scheme = value.find("://");
  if (scheme == std::string::npos) return false;
  const size_t authority = scheme + 3;
  const size_t end = value.find_first_of("/?#", authority);
  const size_t at = value.find('@', authority);
  return at != std::string::npos && (end == std::string::npos || at < end);
}

}  // namespace

bool CoreEnvironmentWithheld(const std::string& name) {
  std::string upper = name;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::any_of(
      std::begin(kWithheldWords), std::end(kWithheldWords),
      [&](const char* word) { return upper.find(word) != std::string::npos; });
}

void CoreEnvironmentMake(CoreEnvironment* env, char* const* from, const char* tempDir) {
  env->entries.clear();
  env->pointers.clear();
  for (char* const* entry = from; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (CoreEnvironmentWithheld(name)) continue;
    if (equals != std::string::npos && HoldsUrlLogin(text.substr(equals + 1))) continue;
    if (tempDir != nullptr && IsTempName(name)) continue;
    env->entries.push_back(text);
  }
  if (tempDir != nullptr) {
    for (const char* name : kTempNames)
      env->entries.push_back(std::string(name) + "=" + tempDir);
  }
  for (std::string& entry : env->entries) env->pointers.push_back(entry.data());
  env->pointers.push_back(nullptr);
}
