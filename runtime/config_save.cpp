#include <cstring>

#include "runtime/config.h"
#include "runtime/config_internal.h"
#include "runtime/file_replace.h"
#include "runtime/format.h"

namespace {

bool HasLiveEntry(const ConfigSection& s) {
  for (uint32_t i = 0; i < s.entryCount; ++i) {
    if (ConfigEntryIsLive(s.entries[i])) return true;
  }
  return false;
}

// Writes one section with its live entries; returns the bytes produced.
uint64_t WriteSection(FileHandle* out, const ConfigSection& s) {
  uint64_t produced =
      FilePrint(out, "[%.*s]\n", static_cast<int>(strlen(s.name)), s.name);
  for (uint32_t i = 0; i < s.entryCount; ++i) {
    const ConfigEntry& e = s.entries[i];
    if (!ConfigEntryIsLive(e)) continue;
    produced += FilePrint(out, "%.*s=%.*s\n", static_cast<int>(strlen(e.key)), e.key,
                          static_cast<int>(strlen(e.value)), e.value);
  }
  return produced + FilePrint(out, "\n");
}

}  // namespace

int ConfigSave(Config* c, const char* path) {
  if (c == nullptr || path == nullptr) return -1;
  FileReplace out{};
  const int begun = FileReplaceBegin(&out, path, 0600);
  if (begun != 0) return begun;

  // Held through the commit, so that of two saves the later state is the one
  // left on disk.
  ConfigLockGuard guard(&c->lock);
  uint64_t produced = 0;
  for (uint32_t i = 0; i < c->sectionCount; ++i) {
    if (HasLiveEntry(c->sections[i])) produced += WriteSection(&out.file, c->sections[i]);
  }
  // The formatting engine does not report failed writes; the commit's size
  // check does, and then keeps the old file.
  return FileReplaceCommit(&out, produced);
}
