#include "config/identity.h"
#include "config/settings.h"
#include "config/settings_internal.h"
#include "runtime/config.h"
#include "runtime/format.h"

int SettingsWriteDefaults() {
  if (ConfigLoad(&SettingsFile, SETTINGS_FILE_NAME) != 0) {
    ConfigFree(&SettingsFile);
    ConfigLoad(&SettingsFile, nullptr);
  }
  if (ConfigGet(&SettingsFile, SECTION_SETTINGS, "username") == nullptr) {
    ConfigSet(&SettingsFile, SECTION_SETTINGS, "username", "Anonymous");
    ConfigSet(&SettingsFile, SECTION_SETTINGS, "team", "0");
    char name[REGISTRY_NAME_SIZE] = {};
    int32_t team = 0;
    if (RegistryUserName(name, &team) == 0) {
      char teamText[16];
      FormatString(teamText, sizeof teamText, "%i", team);
      ConfigSet(&SettingsFile, SECTION_SETTINGS, "username", name);
      ConfigSet(&SettingsFile, SECTION_SETTINGS, "team", teamText);
    }
  }
  ConfigSet(&SettingsFile, SECTION_SETTINGS, "asknet", "no");
  ConfigSet(&SettingsFile, SECTION_HTTP, "active", "no");
  ConfigSet(&SettingsFile, SECTION_HTTP, "host", "localhost");
  ConfigSet(&SettingsFile, SECTION_HTTP, "port", "8080");
  ConfigSet(&SettingsFile, SECTION_HTTP, "usereg", "no");
  return SettingsFileSave();
}
