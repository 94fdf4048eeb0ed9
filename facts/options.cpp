/*
 * Defines the process-wide option flags and facts, and sets ProgramName to the text after
 * argv[0]'s last slash or backslash.
 */
#include "facts/options.h"

OptionFlags Options;
const char* ProgramName = "tvx4";
int32_t ClientSubtype = 0;

void ProgramNameSet(const char* firstWord) {
  if (firstWord == nullptr) {
    ProgramName = "tvx4";
    return;
  }
  const char* name = firstWord;
  for (const char* p = firstWord; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  ProgramName = name;
}
