/*
 * Runs the console configuration dialogue. It loads the settings file, then asks the identity,
 * network and advanced questions in that order through one shared Dialogue, whose inputEnded flag
 * records whether standard input ended. It then reloads the file and rewrites the status page. The
 * identity questions ask again on an unprintable user name or a team that is not digits. An empty
 * answer returns at once and leaves the stored value as it was.
 */
#include "config/configure.h"

#include <cstdlib>

#include "config/configure_internal.h"
#include "config/settings_file.h"
#include "facts/settings.h"
#include "output/status_page.h"
#include "runtime/config.h"
#include "runtime/console.h"
#include "runtime/format.h"

namespace {

// Accepts only byte values 32 to 126, so tabs, control characters and any byte above 126 fail. An
// empty text passes, but callers return on an empty answer before they check.
bool IsPrintableAscii(const char* text) {
  for (; *text != '\0'; ++text) {
    const auto c = static_cast<unsigned char>(*text);
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// Digits only, with no sign, so "-5" is refused as a team number. An empty text passes here as
// well.
bool IsDigits(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Blanks become "_"; whether there was one.
bool ReplaceBlanks(char* text) {
  bool replaced = false;
  for (; *text != '\0'; ++text) {
    if (*text == ' ') {
      *text = '_';
      replaced = true;
    }
  }
  return replaced;
}

// The prompt is rebuilt on every pass from the value stored now, so the bracketed text is what
// Enter keeps.
void AskUserName(Dialogue* dialogue) {
  char prompt[PROMPT_SIZE];
  char answer[ANSWER_SIZE];
  for (;;) {
    const char* current = ConfigGet(&SettingsFile, SECTION_SETTINGS, "username");
    if (current != nullptr) {
      FormatString(prompt, sizeof prompt, "User name [%.63s]? ", current);
    } else {
      FormatString(prompt, sizeof prompt, "User Name? ");
    }
    Ask(dialogue, prompt, answer, sizeof answer);
    if (answer[0] == '\0') return;
    if (IsPrintableAscii(answer)) break;
    ConsolePrint(
        "\nInvalid user name entered. Please enter one containing only "
        "letters,\nnumbers, "
        "and standard punctuation.\n");
  }
  // Blanks are swapped only after validation, because a space is printable. For example, "Ada
  // Lovelace" is stored as "Ada_Lovelace" and the user is told so.
  if (ReplaceBlanks(answer)) {
    ConsolePrint("Spaces have been converted to underscores (%.63s).\n", answer);
  }
  ConfigSet(&SettingsFile, SECTION_SETTINGS, "username", answer);
}

void AskTeam(Dialogue* dialogue) {
  char prompt[PROMPT_SIZE];
  char answer[ANSWER_SIZE];
  for (;;) {
    const char* current = ConfigGet(&SettingsFile, SECTION_SETTINGS, "team");
    if (current != nullptr) {
      FormatString(prompt, sizeof prompt, "Team Number [%.63s]? ", current);
    } else {
      FormatString(prompt, sizeof prompt, "Team Number? ");
    }
    Ask(dialogue, prompt, answer, sizeof answer);
    if (answer[0] == '\0') return;
    if (IsDigits(answer)) break;
    ConsolePrint(
        "Invalid team number entered. Please enter only a number or just press enter.\n");
  }
  ConfigSet(&SettingsFile, SECTION_SETTINGS, "team", answer);
}

}  // namespace

void AskIdentity(Dialogue* dialogue) {
  AskUserName(dialogue);
  AskTeam(dialogue);
  // One save covers both answers, and it runs even when both were empty.
  SettingsFileSave();
}

int ConfigureInteractive() {
  Dialogue dialogue{};
  ConfigLoad(&SettingsFile, SETTINGS_FILE_NAME);
  AskIdentity(&dialogue);
  AskNetwork(&dialogue);
  AskAdvanced(&dialogue);
  // Seeds the C random generator from the user ID held in Settings, cast to unsigned.
  srand(static_cast<unsigned>(Settings.userId));
  // Reads back what the three groups saved, before the status page is written.
  ConfigLoad(&SettingsFile, SETTINGS_FILE_NAME);
  WriteStatusPage();
  return dialogue.inputEnded ? -1 : 0;
}
