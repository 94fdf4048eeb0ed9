/*
 * Asks the advanced questions, but only after an explicit yes to the opening question, and then
 * saves the file once. Each question builds its bracketed default from the value stored in the
 * settings file. It writes through ConfigSet only for a non-empty answer that it accepts.
 * Out-of-range numbers are treated three ways: CPU usage silently stores 100, the checkpoint
 * interval complains and asks again, and the machine ID asks again without a word. The mdn
 * batching question appears only when the client type, answered or kept, is mdn.
 */
#include "config/configure_internal.h"
#include "config/settings_file.h"
#include "facts/settings.h"
#include "runtime/config.h"
#include "runtime/console.h"
#include "runtime/format.h"

namespace {

// Client types by name, in the order of their numbers.
constexpr const char* kClientTypes[] = {"no-pref", "tvx", "mdn"};
// Indexed by AskChoice's result, so index 0 is idle and kPriorityLow (1) is low. The texts
// actually stored are the two values below, not these indexes.
constexpr const char* kPriorities[] = {"idle", "low"};
constexpr int kPriorityLow = 1;
// Read back only as zero or non-zero, so any non-zero stored priority shows as low.
constexpr const char* kLowPriorityValue = "96";
constexpr const char* kIdlePriorityValue = "0";
constexpr int32_t kCpuUsageMin = 5;

const char* Value(const char* section, const char* key) {
  return ConfigGet(&SettingsFile, section, key);
}

bool InRange(int32_t value, int32_t low, int32_t high) {
  return value >= low && value <= high;
}

// The client type as answered, or as stored when the answer was empty.
int32_t AskClientType(Dialogue* dialogue) {
  const int32_t stored = DecimalValue(Value(SECTION_CLIENT_TYPE, "type"));
  // Any other stored number, including one that does not parse to the tvx or mdn type, is shown as
  // kClientTypes[CLIENT_TYPE_ANY].
  const char* shown = stored == CLIENT_TYPE_TVX   ? kClientTypes[CLIENT_TYPE_TVX]
                      : stored == CLIENT_TYPE_MDN ? kClientTypes[CLIENT_TYPE_MDN]
                                                  : kClientTypes[CLIENT_TYPE_ANY];
  char prompt[PROMPT_SIZE];
  FormatString(prompt, sizeof prompt, "Client Type (no-pref/tvx/mdn) [%.63s]? ", shown);
  // The options are in number order, so the chosen index is itself the type number. For example,
  // "m" matches "mdn" at index 2, and "2" is stored.
  const int chosen = AskChoice(dialogue, prompt, kClientTypes);
  // Enter returns the stored number, so a stored mdn type still brings up the batching question.
  if (chosen == CHOICE_EMPTY) return stored;
  char number[16];
  FormatString(number, sizeof number, "%i", chosen);
  ConfigSet(&SettingsFile, SECTION_CLIENT_TYPE, "type", number);
  return chosen;
}

void AskPriority(Dialogue* dialogue) {
  // A stored "96" or any other non-zero number shows "low"; "0" shows "idle".
  const bool low = DecimalValue(Value(SECTION_CORE, "priority")) != 0;
  char prompt[PROMPT_SIZE];
  FormatString(prompt, sizeof prompt, "Core Priority (idle/low) [%.63s]? ",
               kPriorities[low ? kPriorityLow : 0]);
  const int chosen = AskChoice(dialogue, prompt, kPriorities);
  if (chosen == CHOICE_EMPTY) return;
  ConfigSet(&SettingsFile, SECTION_CORE, "priority",
            chosen == kPriorityLow ? kLowPriorityValue : kIdlePriorityValue);
}

// Any answer outside the range asks for the full processor, without a word.
void AskCpuUsage(Dialogue* dialogue) {
  const char* current = Value(SECTION_CORE, "cpuusage");
  char prompt[PROMPT_SIZE];
  if (current != nullptr) {
    FormatString(prompt, sizeof prompt, "CPU usage requested (5-100) [%.63s]? ", current);
  } else {
    // With no stored value, 100 is shown as the value Enter keeps, yet nothing is written for
    // Enter.
    FormatString(prompt, sizeof prompt, "CPU usage requested (5-100) [100]? ");
  }
  char answer[ANSWER_SIZE];
  Ask(dialogue, prompt, answer, sizeof answer);
  if (answer[0] == '\0') return;
  // The typed text itself is stored when it is in range. An answer of "3" or "101" stores "100"
  // instead, with no message.
  const bool valid = InRange(DecimalValue(answer), kCpuUsageMin, CPU_USAGE_FULL);
  ConfigSet(&SettingsFile, SECTION_CORE, "cpuusage", valid ? answer : "100");
}

void AskCheckpoint(Dialogue* dialogue) {
  char prompt[PROMPT_SIZE];
  char answer[ANSWER_SIZE];
  for (;;) {
    const char* current = Value(SECTION_CORE, "checkpoint");
    char fallback[16];
    // Formatted to text because the prompt shows the stored value as a string, and the default has
    // to fit the same slot.
    FormatString(fallback, sizeof fallback, "%u", CHECKPOINT_DEFAULT);
    FormatString(prompt, sizeof prompt,
                 "Interval, in minutes, between checkpoints (%u-%u) [%.63s]? ",
                 CHECKPOINT_MIN, CHECKPOINT_MAX, current != nullptr ? current : fallback);
    Ask(dialogue, prompt, answer, sizeof answer);
    if (answer[0] == '\0') return;
    // The complaint below spells the range out as 3 and 30, separately from these constants.
    if (InRange(DecimalValue(answer), CHECKPOINT_MIN, CHECKPOINT_MAX)) break;
    ConsolePrint(
        "Invalid value entered. Please enter an integer between 3 and 30 or just press "
        "enter.\n");
  }
  ConfigSet(&SettingsFile, SECTION_CORE, "checkpoint", answer);
}

// An answer outside the range is asked again without a word.
void AskMachineId(Dialogue* dialogue) {
  char prompt[PROMPT_SIZE];
  char answer[ANSWER_SIZE];
  // Cast so the unsigned limits fit InRange's int32_t parameters.
  const auto lowest = static_cast<int32_t>(MACHINE_ID_MIN);
  const auto highest = static_cast<int32_t>(MACHINE_ID_MAX);
  do {
    const char* current = Value(SECTION_SETTINGS, "machineid");
    if (current != nullptr) {
      FormatString(prompt, sizeof prompt, "Machine ID (1-%u) [%.63s]? ", MACHINE_ID_MAX,
                   current);
    } else {
      FormatString(prompt, sizeof prompt, "Machine ID (1-%u) [1]? ", MACHINE_ID_MAX);
    }
    Ask(dialogue, prompt, answer, sizeof answer);
    if (answer[0] == '\0') return;
  } while (!InRange(DecimalValue(answer), lowest, highest));
  ConfigSet(&SettingsFile, SECTION_SETTINGS, "machineid", answer);
}

}  // namespace

void AskAdvanced(Dialogue* dialogue) {
  // Only an explicit yes continues. Enter, "no", an unmatched answer that is complained about, and
  // the end of input (empty answers) all skip the whole group without saving.
  const int change =
      AskChoice(dialogue, "Change advanced options (yes/no) [no]? ", YES_NO);
  if (change != CHOICE_YES) return;
  // Uses the type after the answer, so both a new "mdn" and a stored mdn kept by Enter lead to the
  // batching question.
  if (AskClientType(dialogue) == CLIENT_TYPE_MDN) {
    AskYesNo(dialogue,
             "Minimize networking -- get and submit work in batches (no/yes) [%.5s]? ",
             SECTION_CLIENT_TYPE, "nonet");
  }
  AskPriority(dialogue);
  AskCpuUsage(dialogue);
  AskYesNo(dialogue, "Disable highly optimized assembly code (no/yes) [%.5s]? ",
           SECTION_CORE, "disableassembly");
  AskCheckpoint(dialogue);
  AskYesNo(dialogue,
           "Ignore deadline information (mainly useful if\n system clock frequently has "
           "errors) (no/yes) [%.5s]? ",
           SECTION_CORE, "ignoredeadlines");
  AskMachineId(dialogue);
  // One save for the whole group; it is reached only on the yes path.
  SettingsFileSave();
}
