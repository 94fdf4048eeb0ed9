/*
 * Reads the registry's user name and team, and loads or saves the 64-bit user ID, choosing where
 * by ClientSubtype. Registry editions open the ID key in the machine root, then the user root.
 * They fall back to the settings file only when neither root opens. The partner edition always
 * uses the settings file. The ID is kept as 8 little-endian bytes in the registry and as
 * hexadecimal text in the file, and 0 counts as no ID in both.
 */
#include "config/identity.h"

#include <cstdio>

#include "config/settings_file.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "platform/registry.h"
#include "runtime/bytes.h"
#include "runtime/config.h"
#include "runtime/format.h"
#include "runtime/number.h"

namespace {

constexpr const char* kTarvexKey = "Software\\Quellwerk\\Tarvex";
constexpr const char* kScreensaverKey = "Software\\Quellwerk\\Tarvex Screensaver";
constexpr const char* kPartnerKey = "Software\\Vantor\\DeRudezo";
constexpr const char* kUserIdValue = "UserID";
constexpr uint64_t kUserIdBytes = 8;

// Editions of the client that keep their settings in the registry.
constexpr int32_t kSubtypeGraphical = 1;
constexpr int32_t kSubtypeScreensaver = 3;
constexpr int32_t kSubtypeUnobtrusive = 4;

void ReportUnknownSubtype() {
  printf("Unknown Client subtype: %d\n", ClientSubtype);
  fflush(stdout);
}

// The console subtype counts as a registry edition here; the partner subtype does not.
bool IsWindowsEdition(int32_t subtype) {
  return subtype == kSubtypeGraphical || subtype == CLIENT_SUBTYPE_CONSOLE ||
         subtype == kSubtypeScreensaver || subtype == kSubtypeUnobtrusive;
}

// Reads a string value into text (size bytes); false unless it is one.
bool ReadString(RegistryKey* key, const char* name, char* text, uint64_t size) {
  // size goes in as the buffer's room and RegistryRead receives it by address. The tests show that
  // a 100-character name fails in 100 bytes while 99 characters succeed.
  int kind = 0;
  return RegistryRead(key, name, &kind, text, &size) == 0 && kind == REGISTRY_STRING;
}

int LoadFromRegistry(RegistryKey* key, uint64_t* userId) {
  unsigned char bytes[kUserIdBytes] = {};
  uint64_t size = sizeof bytes;
  int kind = 0;
  // The value must be binary and exactly 8 bytes long; any other size is treated as no ID.
  if (RegistryRead(key, kUserIdValue, &kind, bytes, &size) != 0 ||
      kind != REGISTRY_BINARY || size != kUserIdBytes) {
    return -1;
  }
  const uint64_t id = LoadLE64(bytes);
  // A stored 0 reads as missing. On every failure *userId keeps the caller's value.
  if (id == 0) return -1;
  *userId = id;
  return 0;
}

int SaveToRegistry(RegistryKey* key, uint64_t userId) {
  unsigned char bytes[kUserIdBytes];
  StoreLE64(bytes, userId);
  return RegistryWrite(key, kUserIdValue, REGISTRY_BINARY, bytes, sizeof bytes) == 0 ? 0
                                                                                     : -1;
}

int LoadFromSettingsFile(uint64_t* userId) {
  uint64_t id = 0;
  const char* text = ConfigGet(&SettingsFile, SECTION_SETTINGS, "userid");
  // Parsed as base 16, to match the text SaveToSettingsFile writes. Unparsable text and "0" both
  // fail.
  if (text == nullptr || StrToInt(&id, sizeof id, 0, nullptr, text, 16) != 0 || id == 0) {
    return -1;
  }
  *userId = id;
  return 0;
}

// A failed save is reported, so that the loader can warn that the ID will
// be asked for again at the next start.
int SaveToSettingsFile(uint64_t userId) {
  char text[24];
  // The tests show this writes hexadecimal without leading zeros, e.g. 0xABCDEF01 as "ABCDEF01".
  FormatString(text, sizeof text, "%Y", userId);
  return SettingsFileSetAndSave(SECTION_SETTINGS, "userid", text) == 0 ? 0 : -1;
}

// Opens the user ID key for this edition, machine root first; false when
// neither root can hold it.
bool OpenUserIdKey(RegistryKey* key) {
  const char* path = ClientSubtype == kSubtypeScreensaver ? kScreensaverKey : kTarvexKey;
  // Both roots are opened with the flag that identity.h describes as needing write access. So a
  // machine root that cannot be opened that way sends even a load to the user root.
  return RegistryOpen(key, REGISTRY_MACHINE, path, true) == 0 ||
         RegistryOpen(key, REGISTRY_USER, path, true) == 0;
}

}  // namespace

int RegistryUserName(char* name, int32_t* team) {
  char versionKey[64];
  const char* path = nullptr;
  const char* nameValue = "Name";
  int root = REGISTRY_MACHINE;
  if (ClientSubtype == kSubtypeScreensaver) {
    path = kScreensaverKey;
  } else if (IsWindowsEdition(ClientSubtype)) {
    // Registry editions other than the screensaver read a per-version subkey,
    // Tarvex\CLIENT_VERSION, in the machine root.
    snprintf(versionKey, sizeof versionKey, "%s\\%s", kTarvexKey, CLIENT_VERSION);
    path = versionKey;
  } else if (ClientSubtype == CLIENT_SUBTYPE_PARTNER) {
    // The partner edition reads a different key, value name and root.
    path = kPartnerKey;
    nameValue = "UserName";
    root = REGISTRY_USER;
  } else {
    ReportUnknownSubtype();
    return -1;
  }
  // Checked after the edition, so an unknown subtype is reported even when the arguments are null.
  if (name == nullptr || team == nullptr) return -1;

  RegistryKey key{};
  if (RegistryOpen(&key, root, path, false) != 0) return -1;
  if (!ReadString(&key, nameValue, name, REGISTRY_NAME_SIZE)) {
    RegistryClose(&key);
    return -1;
  }
  char teamText[100];
  *team =
      ReadString(&key, "TeamNum", teamText, sizeof teamText) ? DecimalValue(teamText) : 0;
  RegistryClose(&key);
  return 0;
}

int UserIdStore(uint64_t* userId, bool save) {
  if (userId == nullptr) return -1;
  if (IsWindowsEdition(ClientSubtype)) {
    RegistryKey key{};
    // When neither root opens, control falls through to the settings file below.
    if (OpenUserIdKey(&key)) {
      const int result =
          save ? SaveToRegistry(&key, *userId) : LoadFromRegistry(&key, userId);
      RegistryClose(&key);
      return result;
    }
  } else if (ClientSubtype != CLIENT_SUBTYPE_PARTNER) {
    ReportUnknownSubtype();
    return -1;
  }
  return save ? SaveToSettingsFile(*userId) : LoadFromSettingsFile(userId);
}
