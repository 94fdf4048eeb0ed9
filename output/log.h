// The client's log: every message goes to standard output and to "TVXlog.txt".
//
// One process-wide writer, callable from every thread at once: each LogWrite
// reaches the console and the file as a whole, never torn by another
// thread's message. The file gets CR LF line ends, the console plain LF.
// Nothing is buffered by the writer, so a killed process loses no message
// that was written.
//
// Verbosity: a message of level N is printed only when LogVerbosity is N or
// more. LogAt makes that test inside the call; messages shown at every
// verbosity go through LogPrintf or LogWrite, which make none. LogVerbosity
// is set once by the option parser, before any other thread exists, and only
// read afterwards.
//
// Before OpenLog and after CloseLog there is no file and output reaches the
// console only (when echo is on). Failures to write are ignored; messages
// longer than the buffers are cut, never dropped.
#pragma once

#include <cstddef>
#include <cstdint>

// Files the log works with, in the current directory.
inline constexpr const char* LOG_FILE_NAME = "TVXlog.txt";
inline constexpr const char* LOG_PREVIOUS_NAME = "TVXlog-Prev.txt";
inline constexpr const char* LOG_STANDBY_NAME = "TVXlog2.txt";

// A log at least this large is moved aside when the log is opened.
inline constexpr uint64_t LOG_ROTATE_SIZE = 50000;

// The version text the banner, the usage text and the servers see.
inline constexpr const char* CLIENT_VERSION = "4.00";

// The project's web site, without a final "/".
inline constexpr const char* PROJECT_SITE = "http://tarvex.quellwerk.org";

// 1 (fewest messages) to 9; 3 unless "-verbosity" says otherwise.
extern uint32_t LogVerbosity;

// The level of a message. The numbers are the user's: "-verbosity N" shows
// every message of level N and below. Levels 1 and 7 carry no message.
enum LogLevel : uint32_t {
  LEVEL_ALERT = 2,     // shown even at "-verbosity 2": fatal ends, "may disconnect"
  LEVEL_PROGRESS = 3,  // the normal account of what the client does
  LEVEL_DETAIL = 4,    // figures behind that account: IDs, benchmark, fractions
  LEVEL_CONNECT = 5,   // when and why the client connects; also a verbose core
  LEVEL_VERBOSE = 6,   // the client's bookkeeping and the server dialogue
  LEVEL_PAYLOAD = 8,   // what is handed over: payload sizes, the core's command
  LEVEL_WIRE = 9,      // single reads and sends, on the network and on disk
};

// Whether a message of the given level is to be printed. Callers test it
// themselves only when one test covers several writes or work done for the
// log alone; a single message goes through LogAt.
inline bool LogLevelOn(LogLevel level) {
  return LogVerbosity >= level;
}

// Switches the copy of every log write to standard output on or off.
void LogConsoleEcho(bool on);

// Formats with the C library's printf conversions and writes the result,
// cut to 255 characters, preceded by the short time stamp and one blank when
// the previous LogPrintf message ended with a line feed.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// LogPrintf when LogLevelOn(level); otherwise nothing at all, not even the
// formatting, and the line-start state stays as it was.
void LogAt(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats with printf conversions and writes without a time stamp, leaving
// the line-start state alone. The file receives at most 255 characters of
// the formatted text (1023 when the format itself is 256 characters or
// longer); the console receives all of it.
void LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Builds the time stamp of the current UTC time: "[hh:mm:ss]", or with
// withDate "[Month d hh:mm:ss]" (full English month name). The text belongs
// to the calling thread and stays valid until its next call.
const char* LogTimeStamp(bool withDate);

// Opens "TVXlog.txt", first moving a missing-or-large one aside (see
// LOG_ROTATE_SIZE), falling back to a fresh file and then to "TVXlog2.txt",
// and writes the dated opening line. Without any file the client runs on
// with console output only. Called once, at start-up.
void OpenLog();

// Flushes the log file to disk and closes it; later writes reach the console
// only. Safe to call more than once.
void CloseLog();

// The last write of the process: writes text unstamped, flushes and closes
// the log, and from then on drops every write, so that whatever other
// threads still log while the process ends cannot follow the last line.
void LogFinal(const char* text);

// For tests: while a sink is installed, it receives the text of every log
// write as the console shows it (LF line ends, nothing cut), whether or not
// the echo is on, and whether or not a file is open. It is called under the
// writer's lock, so it must not log. nullptr removes it; the call returns
// only when no sink call is in progress any more.
using LogTestSink = void (*)(void* context, const char* text, size_t length);
void LogSetTestSink(LogTestSink sink, void* context);

// The start-up banner: edition label (by client subtype), version and web
// site, framed by lines of "#".
void PrintBanner();
