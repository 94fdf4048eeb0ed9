#include "config/settings_file.h"
#include "facts/settings.h"
#include "output/log.h"
#include "runtime/file_keep.h"

namespace {

// Enough to tell an empty file from one with content, and to meet a read
// error at its start.
constexpr uint64_t kProbeSize = 512;

}  // namespace

int SettingsFileSetAside() {
  unsigned char head[kProbeSize];
  uint64_t size = 0;
  char reason[128];
  const int found =
      FileLoadCheck(SETTINGS_FILE_NAME, head, sizeof head, &size, reason, sizeof reason);
  if (found == FILE_LOAD_MISSING) return 0;
  if (found == FILE_LOAD_READABLE) {
    // An empty file holds nothing to lose; one with content failed to load
    // for a cause of the moment.
    if (size == 0) return 0;
    LogAt(LEVEL_ALERT, "+ Settings file %s could not be loaded; it is left as it is\n",
          SETTINGS_FILE_NAME);
    return -1;
  }
  if (found == FILE_LOAD_FAILED) {
    LogAt(LEVEL_ALERT,
          "+ Settings file %s cannot be read now (%s); it is left as it is\n",
          SETTINGS_FILE_NAME, reason);
    return -1;
  }
  char kept[256];
  char why[128];
  if (FileKeepAside(SETTINGS_FILE_NAME, "unreadable", kept, sizeof kept, why,
                    sizeof why) != 0) {
    LogAt(LEVEL_ALERT,
          "+ Settings file %s cannot be read (%s) nor kept aside (%s); it is left as "
          "it is\n",
          SETTINGS_FILE_NAME, reason, why);
    return -1;
  }
  LogAt(LEVEL_PROGRESS, "- Settings file %s cannot be read (%s); it was kept as %s\n",
        SETTINGS_FILE_NAME, reason, kept);
  return 0;
}
