/*
 * Asks the network questions. These are whether to ask before fetching, whether to use the system
 * settings, and, only when system settings are off and the proxy is active, the proxy host, port
 * and login. The system-settings answer, whether typed or kept, is also copied into
 * Settings.useSystemSettings. The proxy password is read without echo and is written to the file
 * only in its scrambled form. The group ends with one save of the settings file.
 */
#include "config/configure_internal.h"
#include "config/proxy_password.h"
#include "config/settings_file.h"
#include "facts/settings.h"
#include "runtime/config.h"
#include "runtime/console.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace {

// Room for a typed password: at most 62 characters, so that its stored form
// with the marker fits the 63 bytes the loader takes.
constexpr uint64_t kPasswordAnswerSize = 63;

const char* HttpValue(const char* key) {
  return ConfigGet(&SettingsFile, SECTION_HTTP, key);
}

// Reads the password unseen and sets its stored form. At the end of input
// nothing was typed, and the stored password is kept.
void AskPassword(Dialogue* dialogue) {
  // 63 bytes hold at most 62 typed characters plus the terminator.
  char typed[kPasswordAnswerSize];
  char stored[PROXY_TEXT_SIZE];
  for (;;) {
    ConsolePrint("Proxy Password? ");
    // The end of input is the only path here that sets inputEnded. The password already stored is
    // left unchanged.
    if (ReadHiddenLine(typed, sizeof typed) == CONSOLE_END) {
      dialogue->inputEnded = true;
      return;
    }
    // A non-zero result means a character the scramble cannot store, so nothing is written and the
    // password is asked for again.
    if (ProxyPasswordScramble(typed, stored, sizeof stored) == 0) break;
    ConsolePrint(
        "The password holds a character that cannot be stored. Please enter another.\n");
  }
  ConfigSet(&SettingsFile, SECTION_HTTP, "proxy_passwd", stored);
}

void AskProxyLogin(Dialogue* dialogue) {
  const char* current = HttpValue("usepasswd");
  char prompt[PROMPT_SIZE];
  if (current != nullptr) {
    FormatString(prompt, sizeof prompt, "Use username & password with proxy [%.63s]? ",
                 current);
  } else {
    FormatString(prompt, sizeof prompt, "Use username & password with proxy (yes/no)? ");
  }
  // Enter keeps the stored usepasswd. A match writes "yes" or "no" exactly as YES_NO spells them.
  const int chosen = AskChoice(dialogue, prompt, YES_NO);
  if (chosen != CHOICE_EMPTY)
    ConfigSet(&SettingsFile, SECTION_HTTP, "usepasswd", YES_NO[chosen]);
  // Read again after the possible write, so a kept value and a new answer take the same path. Only
  // a value starting with a lowercase 'y' goes on to the login.
  const char* usePassword = HttpValue("usepasswd");
  if (usePassword == nullptr || usePassword[0] != 'y') return;

  const char* nameBefore = HttpValue("proxy_name");
  // Taken before AskText, which may overwrite the key, so that a name kept by Enter still counts.
  const bool hadName = nameBefore != nullptr && nameBefore[0] != '\0';
  const bool named = AskText(dialogue, "Proxy Username [%.63s]? ", "Proxy Username? ",
                             SECTION_HTTP, "proxy_name");
  // A password is asked for whenever a name exists, new or kept. With no name at all, the stored
  // password is cleared to empty text.
  if (named || hadName) {
    AskPassword(dialogue);
  } else {
    ConfigSet(&SettingsFile, SECTION_HTTP, "proxy_passwd", "");
  }
}

}  // namespace

void AskNetwork(Dialogue* dialogue) {
  AskYesNo(dialogue, "Ask before fetching/sending work (no/yes) [%.5s]? ",
           SECTION_SETTINGS, "asknet");
  AskYesNo(dialogue, "Use Internet Explorer Settings (no/yes) [%.63s]? ", SECTION_HTTP,
           "usereg");
  const char* useSystem = HttpValue("usereg");
  // Set from whatever the file holds after the question, so Enter keeps the flag in step with the
  // stored value.
  Settings.useSystemSettings =
      useSystem != nullptr && StrCompare("yes", useSystem, 4) == 0;
  // With system settings on, the proxy questions are skipped and their stored keys stay as they
  // are.
  if (!Settings.useSystemSettings) {
    AskYesNo(dialogue, "Use proxy (yes/no) [%.63s]? ", SECTION_HTTP, "active");
    if (ValueIsYes(HttpValue("active"))) {
      AskText(dialogue, "Proxy Name [%.63s]? ", "Proxy Name? ", SECTION_HTTP, "host");
      AskText(dialogue, "Proxy Port [%.63s]? ", "Proxy Port? ", SECTION_HTTP, "port");
      AskProxyLogin(dialogue);
    }
  }
  SettingsFileSave();
}
