// What the client and a core agree on, and nothing else: the core's file
// name, the unit files in the work directory, the progress record, the
// command-line words and the exit codes.
//
// Both sides include this header; it holds constants only, so a core links
// nothing of the client. A core is a program of its own: the client finds it
// in its current directory, starts it with a command line, talks to it through
// the files named here and one stop signal (signal 2 through the named
// semaphores of runtime/process.h), and reads its exit code.
//
// NN below is the unit's queue position as two decimal digits, the text the
// client passes with " -suffix".
#pragma once

#include <cstdint>

// "%s%x.exe": the prefix, then the unit's core number in lower-case hex.
inline constexpr const char* CORE_PREFIX = "TvxCore_";
inline constexpr const char* CORE_PREFIX_PARTNER = "VantorTvxCore_";

// The directory every unit file lives in, given to the core with " -dir".
inline constexpr const char* CORE_WORK_DIR = "work/";

// The suffix: a queue position as two decimal digits.
inline constexpr const char* UNIT_SUFFIX_FORMAT = "%02u";

// Unit files, formatted with the directory and the suffix.
inline constexpr const char* UNIT_DATA_FORMAT = "%swudata_%s.dat";       // payload
inline constexpr const char* UNIT_PROGRESS_FORMAT = "%swuinfo_%s.dat";   // progress
inline constexpr const char* UNIT_LOG_FORMAT = "%slogfile_%s.txt";       // core log
inline constexpr const char* UNIT_RESULT_FORMAT = "%swuresults_%s.dat";  // result

// The progress record the core keeps in its progress file: exactly this many
// bytes, 32-bit numbers little-endian. Bytes 0 to 3 and 92 on are the
// core's own.
inline constexpr uint32_t PROGRESS_RECORD_SIZE = 512;
inline constexpr uint32_t PROGRESS_NAME = 4;  // the unit's name, zero-ended
inline constexpr uint32_t PROGRESS_NAME_SIZE = 80;
inline constexpr uint32_t PROGRESS_TOTAL_STEPS = 84;
inline constexpr uint32_t PROGRESS_STEPS_DONE = 88;

// Lines of the core's log that begin with one of these make the client read
// the progress record.
inline constexpr const char* CORE_LOG_PROGRESS_MARK = "Finished";
inline constexpr const char* CORE_LOG_FILES_MARK = "Writing local files";

// The version of the client-core contract the client announces.
inline constexpr uint32_t CORE_CONTRACT_VERSION = 400;

// The largest result a client returns to the server.
inline constexpr uint64_t CORE_RESULT_MAX = 5242880;

// Exit codes of a core. A core that exits with 0 counts as START_FAILED.
inline constexpr int RESTART_CORE = 98;         // run the unit again at once
inline constexpr int START_FAILED = 99;         // the core could not start
inline constexpr int FINISHED_UNIT = 100;       // the result is written
inline constexpr int SPECIAL_EXIT = 101;        // internal error; clean-up done
inline constexpr int INTERRUPTED = 102;         // stopped by signal 2
inline constexpr int CORE_OUTDATED = 110;       // the unit needs a newer core
inline constexpr int BAD_WORK_FORMAT = 111;     // payload of an unknown format
inline constexpr int BAD_WORK_UNIT = 112;       // payload fails validation
inline constexpr int CORRUPT_WORK_FILES = 113;  // payload damaged
inline constexpr int RETURN_RESULT = 114;       // return the result as it is
inline constexpr int BAD_ARGUMENTS = 115;       // command line not understood
inline constexpr int WORK_FILES_MISSING = 116;  // payload not there
inline constexpr int FILE_ERROR = 117;          // a unit file cannot be used
inline constexpr int CORE_MISSING = 120;        // core absent or damaged
