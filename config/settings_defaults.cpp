#include "config/identity.h"
#include "config/settings_file.h"
#include "facts/settings.h"
#include "runtime/config.h"
#include "runtime/format.h"

namespace {

struct DefaultSetting {
  const char* section;
  const char* key;
  const char* value;
};

constexpr DefaultSetting kConnectionDefaults[] = {
    {SECTION_SETTINGS, "asknet", "no"},  {SECTION_HTTP, "active", "no"},
    {SECTION_HTTP, "host", "localhost"}, {SECTION_HTTP, "port", "8080"},
    {SECTION_HTTP, "usereg", "no"},
};

bool Present(const char* section, const char* key) {
  return ConfigGet(&SettingsFile, section, key) != nullptr;
}

// Whether the stored connection settings would load: the loader refuses
// only a proxy switched on without a host or a port, and looks at the
// proxy only when the system's settings are not used.
bool StoredConnectionUsable() {
  if (ValueIsYes(ConfigGet(&SettingsFile, SECTION_HTTP, "usereg"))) return true;
  if (!ValueIsYes(ConfigGet(&SettingsFile, SECTION_HTTP, "active"))) return true;
  return Present(SECTION_HTTP, "host") && Present(SECTION_HTTP, "port");
}

void SetDefaultUserName() {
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

}  // namespace

int SettingsWriteDefaults() {
  if (ConfigLoad(&SettingsFile, SETTINGS_FILE_NAME) != 0) {
    if (SettingsFileSetAside() != 0) return SETTINGS_FILE_LEFT;
    ConfigFree(&SettingsFile);
    ConfigLoad(&SettingsFile, nullptr);
  }
  if (!Present(SECTION_SETTINGS, "username")) SetDefaultUserName();
  // Settings that load were not what failed (a start without a reachable
  // server fails for want of a user ID): resetting them would cut off a
  // client that can only reach the project through its proxy.
  const bool keep = StoredConnectionUsable();
  for (const DefaultSetting& setting : kConnectionDefaults) {
    if (!keep || !Present(setting.section, setting.key)) {
      ConfigSet(&SettingsFile, setting.section, setting.key, setting.value);
    }
  }
  return SettingsFileSave();
}
