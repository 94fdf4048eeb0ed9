// The settings engine on any file: ConfigLoad must read whatever it is given
// without a fault, and what ConfigSave writes must be a fixed point: loading
// and saving the saved file again gives the same bytes, and every lookup
// answers the same before and after. A section, key and value taken from
// the front of the input are looked up and set too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/config.h"

namespace {

bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Saves config to path and returns the bytes written.
std::string SaveAndRead(Config* config, const char* path) {
  FUZZ_CHECK(ConfigSave(config, path) == 0);
  return fuzz::ReadWholeFile(path);
}

// Every lookup the reloaded copy of a saved file answers as the original.
void CheckReload(Config* original, const std::string& section, const std::string& key) {
  const std::string saved = SaveAndRead(original, "first.cfg");
  Config reloaded{};
  const int loaded = ConfigLoad(&reloaded, "first.cfg");
  // An empty save means nothing was live; an empty file does not load.
  FUZZ_CHECK(loaded == (saved.empty() ? -1 : 0));
  if (loaded == 0) FUZZ_CHECK(SaveAndRead(&reloaded, "second.cfg") == saved);
  FUZZ_CHECK(SameText(ConfigGet(original, section.c_str(), key.c_str()),
                      ConfigGet(&reloaded, section.c_str(), key.c_str())));
  ConfigFree(&reloaded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Names and value end at their first zero, as the engine reads them.
  FuzzedDataProvider input(data, size);
  const std::string section = input.ConsumeRandomLengthString(64).c_str();
  const std::string key = input.ConsumeRandomLengthString(64).c_str();
  const std::string value = input.ConsumeRandomLengthString(64).c_str();
  const std::string text = input.ConsumeRemainingBytesAsString();
  fuzz::WriteWholeFile("input.cfg", reinterpret_cast<const uint8_t*>(text.data()),
                       text.size());

  Config config{};
  const int loaded = ConfigLoad(&config, "input.cfg");
  FUZZ_CHECK(loaded == 0 || (loaded == -1 && text.empty()));
  if (loaded == 0) CheckReload(&config, section, key);

  // A set that succeeds is read back as set, also from the saved file. An
  // empty name is stored but matches nothing, so it is never read back.
  if (ConfigSet(&config, section.c_str(), key.c_str(), value.c_str()) == 0) {
    if (!section.empty() && !key.empty()) {
      FUZZ_CHECK(
          SameText(ConfigGet(&config, section.c_str(), key.c_str()), value.c_str()));
    }
    CheckReload(&config, section, key);
  }
  // A deletion reaches the saved file as it reached memory.
  ConfigSet(&config, section.c_str(), key.c_str(), nullptr);
  CheckReload(&config, section, key);
  ConfigFree(&config);
  return 0;
}
