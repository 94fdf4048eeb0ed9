/*
 * Asks the configuration dialogue's questions on the console: each question prints a prompt, reads
 * one line and notes end of input on the Dialogue. Choice answers are matched against a list of
 * option words; yes/no and text answers are written into SettingsFile under section and key. An
 * empty answer leaves the current setting as it is.
 */
#include <cctype>

#include "config/configure_internal.h"
#include "facts/settings.h"
#include "runtime/config.h"
#include "runtime/console.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace {

// Text may be longer than prefix; a shorter text fails where its terminator meets a prefix
// character.
bool BeginsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (tolower(static_cast<unsigned char>(*text)) !=
        tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Ask(Dialogue* dialogue, const char* prompt, char* answer, uint64_t size) {
  // The prompt is printed as at most 255 characters.
  ConsolePrint("%.255s", prompt);
  if (ConsoleReadLine(answer, size, 0) == CONSOLE_END) dialogue->inputEnded = true;
}

int MatchChoice(const char* answer, Choices options) {
  // A one-letter answer is compared with each option's first character as written, against the
  // lower-cased letter; a longer answer must begin with a whole option, so "yes please" matches
  // "yes" but "ye" matches neither. The first option that matches wins.
  const bool single = answer[0] != '\0' && answer[1] == '\0';
  const int letter = tolower(static_cast<unsigned char>(answer[0]));
  for (size_t i = 0; i < options.size(); ++i) {
    const bool matched =
        single ? options[i][0] == letter : BeginsWithIgnoringCase(answer, options[i]);
    if (matched) return static_cast<int>(i);
  }
  return CHOICE_NONE;
}

int AskChoice(Dialogue* dialogue, const char* prompt, Choices options) {
  char answer[ANSWER_SIZE];
  for (;;) {
    Ask(dialogue, prompt, answer, sizeof answer);
    // An empty answer returns at once without asking again.
    if (answer[0] == '\0') return CHOICE_EMPTY;
    const int chosen = MatchChoice(answer, options);
    if (chosen != CHOICE_NONE) return chosen;
    ConsolePrint("Answer given is not valid. Please enter one of the listed options.\n");
  }
}

void AskYesNo(Dialogue* dialogue, const char* format, const char* section,
              const char* key) {
  const char* current = ConfigGet(&SettingsFile, section, key);
  char prompt[PROMPT_SIZE];
  // An unset key is shown as "no".
  FormatString(prompt, sizeof prompt, format, current != nullptr ? current : "no");
  const int chosen = AskChoice(dialogue, prompt, YES_NO);
  // The option word itself is stored, not what was typed.
  if (chosen != CHOICE_EMPTY) ConfigSet(&SettingsFile, section, key, YES_NO[chosen]);
}

bool AskText(Dialogue* dialogue, const char* withValue, const char* withoutValue,
             const char* section, const char* key) {
  const char* current = ConfigGet(&SettingsFile, section, key);
  char prompt[PROMPT_SIZE];
  if (current != nullptr) {
    FormatString(prompt, sizeof prompt, withValue, current);
  } else {
    FormatString(prompt, sizeof prompt, "%.255s", withoutValue);
  }
  char answer[ANSWER_SIZE];
  Ask(dialogue, prompt, answer, sizeof answer);
  // Empty leaves the setting unchanged and returns false.
  if (answer[0] == '\0') return false;
  ConfigSet(&SettingsFile, section, key, answer);
  return true;
}
