#include <mutex>

#include "config/identity.h"
#include "config/settings_file.h"
#include "facts/settings.h"
#include "output/log.h"
#include "runtime/config.h"
#include "runtime/format.h"
#include "runtime/number.h"

void CountCompletedUnit() {
  // The client thread and the autosend thread both return results; the
  // count is read, raised and written back as one step.
  static std::mutex countLock;
  const std::lock_guard<std::mutex> guard(countLock);

  const char* stored = ConfigGet(&SettingsFile, SECTION_SETTINGS, "local");
  char text[16] = "1";
  if (Settings.unitsCompleted != 0 || stored != nullptr) {
    if (Settings.unitsCompleted == 0) {
      StrToInt(&Settings.unitsCompleted, sizeof Settings.unitsCompleted, 0, nullptr,
               stored, 10);
    }
    ++Settings.unitsCompleted;
    LogAt(LEVEL_PROGRESS, "+ Number of Units Completed: %u\n\n", Settings.unitsCompleted);
    FormatString(text, sizeof text, "%u", Settings.unitsCompleted);
  } else {
    // The count in memory stays 0, so the next unit reads the file again.
    LogAt(LEVEL_PROGRESS, "+ Starting local stats count at 1\n");
  }
  SettingsFileSetAndSave(SECTION_SETTINGS, "local", text);
}
