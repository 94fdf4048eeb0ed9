// tvx-control: the volunteer's command for the client running in a folder,
// over its control channel (facts/control_wire.h).
//
//   tvx-control [DIR] pause | resume | finish | status [--json]
//
// DIR defaults to the current folder. pause, resume and finish print what
// the client then does; status prints what tvx-status shows of the folder,
// then whether computing is paused and why, and whether the client is
// finishing (--json: tvx-status's object with "running", "paused",
// "pauseReasons" and "finishing" added). Text from the client is shown as
// runtime/printable.h makes it.
//
// Exit status: 0 done; 1 the client refused the request, is not running
// (status still shows the folder, and says so, with 0) or did not answer;
// 2 a usage error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct ControlReason {
  std::string key;   // "volunteer", "in-use", ...
  std::string text;  // the volunteer's words
};

// The client's reply, as read from the channel.
struct ControlReply {
  bool ok = false;
  std::string error;  // the client's words after "error", when not ok
  unsigned paused = 0;
  std::vector<ControlReason> reasons;
  bool finishing = false;
  std::vector<std::string> warnings;
};

// Reads a reply's text into *reply. 0, or -1 with *reply empty when it does
// not follow the protocol (an empty text, a first line that is neither "ok"
// nor "error ...", an unknown line, anything after an error, or a line
// without its line feed).
int ControlReplyParse(const std::string& text, ControlReply* reply);

// Why an exchange did not bring a reply.
enum class ControlFailure {
  kNone,
  kNotRunning,   // nothing listens on the socket
  kDenied,       // the socket may not be opened by this user
  kNoAnswer,     // the client took the request but did not answer in time
  kPathTooLong,  // the socket's path does not fit a socket address
  kOther,        // errno tells
};

// Sends verb to the client in folder and reads its reply text (at most
// CONTROL_REPLY_MAX bytes). kNone with *text set, or why not.
ControlFailure ControlExchange(const char* folder, const char* verb, std::string* text);

// The program. Prints on out, errors on err; returns the exit status.
int ControlCommand(int argc, const char* const* argv, FILE* out, FILE* err);
