#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "cores/core_install.h"
#include "cores/cores_internal.h"
#include "output/log.h"
#include "runtime/file_replace.h"

namespace {

// The ".XXXXXX" that runtime/file_replace.h appends to a temporary's target.
constexpr size_t kTemporaryTail = 7;

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A core or its signing record.
bool InstallTarget(std::string_view name) {
  return EndsWith(name, ".exe") ||
         EndsWith(name, std::string(".exe") + CORE_SIGNED_SUFFIX);
}

// "<prefix>....exe.XXXXXX" or "<prefix>....exe.signed.XXXXXX", but never a
// signing record itself, whose ".signed" has the shape of a random tail.
bool InstallTemporary(std::string_view name) {
  if (name.size() <= kTemporaryTail || name.rfind(CoreFilePrefix(), 0) != 0 ||
      InstallTarget(name)) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - kTemporaryTail);
  if (tail[0] != '.') return false;
  for (const char c : tail.substr(1)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return InstallTarget(name.substr(0, name.size() - kTemporaryTail));
}

}  // namespace

void CoreTemporariesRemove() {
  DIR* folder = opendir(".");
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!InstallTemporary(entry->d_name)) continue;
    if (unlink(entry->d_name) == 0) {
      LogAt(LEVEL_PROGRESS, "- Removed %s, left by an interrupted core install\n",
            entry->d_name);
    }
  }
  closedir(folder);
  // The progress page is put in place the same way, from a temporary beside
  // it, which a client killed during an update leaves behind.
  FileReplaceRemoveLeftovers(PROGRESS_PAGE_NAME);
}
