/*
 * Small helpers over the settings file: the two yes tests, decimal parsing and save wrappers. A
 * missing value counts as no or zero.
 */
#include "config/settings_file.h"
#include "facts/settings.h"
#include "runtime/number.h"
#include "runtime/strings.h"

bool ValueIsYes(const char* value) {
  return value != nullptr && StrCompare("yes", value, 3) == 0;
}

bool ValueIsYesLetter(const char* value) {
  return value != nullptr && (value[0] == 'Y' || value[0] == 'y');
}

int32_t DecimalValue(const char* text) {
  int32_t value = 0;
  if (text == nullptr || StrToInt(&value, sizeof value, 1, nullptr, text, 10) != 0)
    return 0;
  return value;
}

int SettingsFileSave() {
  return ConfigSave(&SettingsFile, SETTINGS_FILE_NAME);
}

int SettingsFileSetAndSave(const char* section, const char* key, const char* value) {
  const int set = ConfigSet(&SettingsFile, section, key, value);
  const int saved = SettingsFileSave();
  // Both steps always run, so the file is saved even when the set failed; when both fail, the
  // set's status is returned.
  return set != 0 ? set : saved;
}
