#include "config/proxy_password.h"
#include "config/settings_file.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "netlib/socket.h"
#include "output/log.h"
#include "runtime/config.h"
#include "runtime/strings.h"

namespace {

const char* HttpValue(const char* key) {
  return ConfigGet(&SettingsFile, SECTION_HTTP, key);
}

// A missing switch is written as "no", so that the file shows every choice.
const char* HttpSwitch(const char* key) {
  const char* value = HttpValue(key);
  if (value != nullptr) return value;
  SettingsFileSetAndSave(SECTION_HTTP, key, "no");
  return nullptr;
}

bool IsEmpty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

void ClearProxyLogin() {
  Settings.proxyUserName[0] = '\0';
  Settings.proxyPassword[0] = '\0';
}

// The proxy login of [http] usepasswd, proxy_name and proxy_passwd. A value
// too long for its field is not taken; the field keeps what it held.
void LoadProxyLogin() {
  if (!ValueIsYes(HttpSwitch("usepasswd"))) {
    ClearProxyLogin();
    return;
  }
  const char* name = HttpValue("proxy_name");
  if (IsEmpty(name)) return;
  StrCopy(Settings.proxyUserName, name, PROXY_TEXT_SIZE);
  const char* stored = HttpValue("proxy_passwd");
  if (IsEmpty(stored)) {
    ClearProxyLogin();
    return;
  }
  // Only a value that was taken is unscrambled: the field's earlier content
  // is already plain text.
  if (StrCopy(Settings.proxyPassword, stored, PROXY_TEXT_SIZE) == 0) {
    ProxyPasswordUnscramble(Settings.proxyPassword);
  }
  LogAt(LEVEL_PROGRESS, "- Proxy password enabled\n");
}

// The client's own proxy, when [http] active is yes.
int LoadProxy() {
  const char* host = HttpValue("host");
  if (host == nullptr) {
    LogAt(LEVEL_PROGRESS, "Bad proxy settings. Use %.30s -config to reconfigure\n",
          ProgramName);
    return -1;
  }
  uint32_t address = 0;
  if (RkResolveHost(&address, 1, host) != 1) {
    LogAt(LEVEL_PROGRESS,
          "Failed to resolve hostname for proxy. Will connect directly.\n");
    address = 0;
  }
  Settings.proxyAddress = address;
  LogAt(LEVEL_PROGRESS, "- Proxy: %s", host);

  const char* port = HttpValue("port");
  if (port == nullptr) {
    LogAt(LEVEL_PROGRESS, "+ Bad proxy settings. Please reconfigure\n");
    Settings.proxyPort = 0;
    return -1;
  }
  Settings.proxyPort = static_cast<uint16_t>(DecimalValue(port));
  LogAt(LEVEL_PROGRESS, ":%u\n", unsigned{Settings.proxyPort});
  LoadProxyLogin();
  return 0;
}

}  // namespace

int LoadTransportSettings() {
  if (ValueIsYes(HttpSwitch("usereg"))) {
    LogAt(LEVEL_PROGRESS, "- Use IE connection settings: Yes\n");
    Settings.useSystemSettings = true;
    return 0;
  }
  Settings.useSystemSettings = false;
  Settings.proxyAddress = 0;
  Settings.proxyPort = 0;
  if (!ValueIsYes(HttpSwitch("active"))) return 0;
  return LoadProxy();
}
