// The option flags and the process-wide facts start-up fixes once; the
// parser that fills them is client/option_parser.h.
//
// Everything here is written on the main thread during start-up, before any
// other thread exists, and only read afterwards, with one exception: the
// client thread clears OptionFlags::pause after its first pause.
#pragma once

#include <cstdint>

// What the client thread is to do; filled by start-up and the option parser,
// then handed by reference to the client thread for the life of the process.
struct RunRequest {
  int32_t mode;       // one of the RUN_MODE_* values; starts as RUN_MODE_RUN
  int32_t argument;   // delete: the queue position; send: 1 = all, 0 = one
  int32_t sendIndex;  // send with argument 0: the queue position to send
};

inline constexpr int32_t RUN_MODE_RUN = 100;
inline constexpr int32_t RUN_MODE_CONFIGURE = 101;
inline constexpr int32_t RUN_MODE_DELETE = 102;
inline constexpr int32_t RUN_MODE_SEND = 103;
inline constexpr int32_t RUN_MODE_QUEUE_INFO = 104;

// Positions in the work queue run from 0 to QUEUE_POSITIONS - 1.
inline constexpr int32_t QUEUE_POSITIONS = 10;

// Option flags, all off until the parser switches them on.
struct OptionFlags {
  bool configOnly;  // "-configonly": exit after configuring, no benchmark
  bool local;       // "-local": skip the registry's work directory
  bool oneUnit;     // "-oneunit"
  bool pause;       // "-pause"; cleared by the client thread after one pause
  bool art;         // "-art"
  bool forceAsm;    // "-forceasm"
  bool forceSse;    // "-forceSSE" or "-forcesse"
  bool advMethods;  // "-advmethods"
  bool betaTeam;    // "-betateam"
  bool internal;    // "-internal"
  bool service;     // "-service": logoff events are ignored
};

extern OptionFlags Options;

// The last path component of the first command-line word (after the last "/"
// or "\", extension kept), or "tvx4" without one. Messages print it through
// "%.30s". Points into the argument vector, which lives as long as the process.
extern const char* ProgramName;

// Which edition this is: 2 for the console program (set at the start of
// start-up, never changed); 5 is the partner edition.
extern int32_t ClientSubtype;
inline constexpr int32_t CLIENT_SUBTYPE_CONSOLE = 2;
inline constexpr int32_t CLIENT_SUBTYPE_PARTNER = 5;

// Sets ProgramName from the first word (argv[0]), which may be missing.
void ProgramNameSet(const char* firstWord);
