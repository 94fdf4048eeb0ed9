// The pieces of the configuration dialogue; not for callers outside config/.
// Every question prints its prompt on the console, reads one answer line
// and asks again until the answer is acceptable. At the end of standard
// input every answer is empty, which keeps the current value, so the
// dialogue always comes to its end.
#pragma once

#include <cstdint>
#include <span>

// Room for an answer: at most 63 characters are kept, the rest of a longer
// line is dropped.
inline constexpr uint64_t ANSWER_SIZE = 64;

// Room for a prompt with its current value.
inline constexpr uint64_t PROMPT_SIZE = 256;

struct Dialogue {
  bool inputEnded;  // standard input ended during the dialogue
};

using Choices = std::span<const char* const>;

// The options of every yes-or-no question, in the order they are matched.
inline constexpr const char* YES_NO[] = {"yes", "no"};
inline constexpr int CHOICE_YES = 0;
inline constexpr int CHOICE_EMPTY = -1;  // Enter: keep the current value
inline constexpr int CHOICE_NONE = -2;   // an answer that is no option

// Prints prompt and reads the answer into answer (size bytes).
void Ask(Dialogue* dialogue, const char* prompt, char* answer, uint64_t size);

// The index in options that answer chooses, or CHOICE_NONE. An
// answer of one character chooses the option that begins with it in lower
// case; a longer one chooses the first option it begins with, in any case.
int MatchChoice(const char* answer, Choices options);

// Asks until the answer is empty or chooses one of options, complaining about
// any other. The chosen index, or CHOICE_EMPTY for an empty answer.
int AskChoice(Dialogue* dialogue, const char* prompt, Choices options);

// Asks a yes-or-no question about [section] key, showing its current value
// (or "no") through format, and sets the key to the chosen option.
void AskYesNo(Dialogue* dialogue, const char* format, const char* section,
              const char* key);

// Asks for the text of [section] key, showing its current value through
// withValue or, when there is none, the prompt withoutValue; a non-empty
// answer is set. Whether the answer was non-empty.
bool AskText(Dialogue* dialogue, const char* withValue, const char* withoutValue,
             const char* section, const char* key);

// Reads one line from standard input without showing it on the terminal; as
// ConsoleReadLine in mode 0 otherwise.
uint64_t ReadHiddenLine(char* buffer, uint64_t size);

// The three groups of questions. Identity and network save the file;
// advanced saves it only when the user chose to change advanced options.
void AskIdentity(Dialogue* dialogue);
void AskNetwork(Dialogue* dialogue);
void AskAdvanced(Dialogue* dialogue);
