// The command-line parser: turns the words after the program name into the
// run request, the option flags (facts/options.h) and the log verbosity.
#pragma once

#include "facts/options.h"

// Parses argv[1..argc-1] into request, Options and LogVerbosity, printing its
// messages on the console only. 0 on success; -1 at the first bad word, with
// the options before it applied. "-license" prints the licence and ends the
// process with status 0.
int ParseOptions(int argc, char** argv, RunRequest* request);

// The usage text, on the console.
void PrintUsage();
