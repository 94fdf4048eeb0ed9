/*
 * Text helpers for the protocol sources: vetting a host before it goes into a URL, dotted IPv4
 * formatting, filling fixed packet fields only with text that fits whole, and reading the user
 * name and team settings.
 */
#include <cstdio>

#include "facts/settings.h"
#include "protocol/protocol_internal.h"
#include "runtime/strings.h"

bool HostTextUsable(const char* host) {
  if (host == nullptr || host[0] == '\0') return false;
  for (const char* c = host; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    // Bytes up to 0x20 are all the control characters and the blank.
    if (byte <= ' ' || byte == 0x7F || byte == '/') return false;
  }
  return true;
}

void DottedAddress(char* text, uint32_t address) {
  std::snprintf(text, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
}

void CopyTextField(uint8_t* field, const char* text, uint32_t size) {
  if (text == nullptr) return;
  // StrCopy writes nothing when the text does not fit whole.
  StrCopy(reinterpret_cast<char*>(field), text, size);
}

const char* SettingsUserName() {
  return ConfigGet(&SettingsFile, "settings", "username");
}

const char* SettingsTeam() {
  return ConfigGet(&SettingsFile, "settings", "team");
}
