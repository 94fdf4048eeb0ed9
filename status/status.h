// tvx-status: what a client folder shows of the client's work, read without
// changing anything there.
//
// The view is taken from the folder's files alone: "queue.dat" (decoded by
// the queue's own reader, never converted or saved), the progress record of
// the unit the client works on (work/wuinfo_NN.dat) and the end of
// "TVXlog.txt". No instance marker is read or written, no lock is taken and
// nothing is created, so the view can be taken beside a running client,
// also by a user who may only read the folder. Each file is opened read-only
// without following a symbolic link and used only when it is a regular file,
// so that whoever owns the folder cannot point the reader elsewhere.
//
// The queue file never records ACTIVE (the client saves its working unit as
// READY); the view shows as active the current slot when it is READY and its
// core has written a progress record for it.
//
// Statuses: 0 success; STATUS_NO_QUEUE and STATUS_BAD_QUEUE with a message
// for the user in StatusView::error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "queue/queue.h"

inline constexpr int STATUS_NO_QUEUE = -1;   // folder or queue file cannot be read
inline constexpr int STATUS_BAD_QUEUE = -2;  // the queue file is cut or of an old version

// Lines of "TVXlog.txt" that the view keeps, from its end.
inline constexpr size_t STATUS_LOG_LINES = 10;

struct StatusProgress {
  bool present;          // a whole progress record was read
  std::string unitName;  // the core's name for the unit
  uint32_t total;        // steps in the unit
  uint32_t done;         // steps done
  int percent;           // as the progress page shows it
};

struct StatusSlot {
  uint32_t index;
  uint32_t stateValue;  // as stored; values above FETCHING are unknown
  bool active;          // the unit the client works on (see above)
  uint32_t coreNumber;
  std::string coreName;
  TimeValue received;
  bool hasDeadline;
  TimeValue deadline;
  TimeValue completed;  // meaningful when DONE
  StatusProgress progress;
};

struct StatusView {
  std::string folder;
  uint32_t currentSlot;  // as stored; above 9 means none
  std::vector<StatusSlot> slots;
  std::vector<std::string> logTail;  // without line ends, oldest first
  std::string error;
};

// Fills *view from the client folder at folder. 0, STATUS_NO_QUEUE or
// STATUS_BAD_QUEUE (view->error says why; the slots are left empty). A
// missing or unreadable log or progress file is not an error.
int StatusLoad(const char* folder, StatusView* view);

// The name of a slot's state in the view: "empty", "ready", "done",
// "active", "fetching" or "unknown".
const char* StatusStateName(const StatusSlot& slot);

// The view for a person: one line per slot (index, a star at the current
// slot, state, core, receipt and due times; the active unit's progress bar
// below it), then the end of the log. Text from the files is shown as
// runtime/printable.h makes it: control characters and bytes outside ASCII
// as "\xNN".
void StatusPrintText(const StatusView& view, FILE* out);

// The view as one JSON object: {"folder": ..., "current": N or null,
// "slots": [{"index": 0, "state": "ready", ...}, ... ten ...], "log": [...]}.
// Times are UTC in ISO 8601; bytes outside printable ASCII are escaped.
// moreMembers, when given, is put before the closing brace as it is (",
// \"key\": value, ..."), for a program that adds to the view.
void StatusPrintJson(const StatusView& view, FILE* out,
                     const std::string& moreMembers = "");

// text as the terminal may safely show it (runtime/printable.h).
std::string StatusShown(const std::string& text);

// text as a JSON string, quotes included, escaped as the view escapes it.
std::string StatusJsonQuoted(const std::string& text);

// The program: tvx-status [DIR] [--json]. DIR defaults to the current
// folder. Prints the view on out, errors on err; returns the exit status
// (0, 1 when the queue cannot be shown, 2 for a usage error).
int StatusCommand(int argc, const char* const* argv, FILE* out, FILE* err);
