// The control channel between a running client and tvx-control: what both
// sides agree on. Constants only.
//
// The client listens on the UNIX stream socket CONTROL_SOCKET_NAME in its
// folder (mode 0660: its own user and the folder's group). One connection
// carries one request and its reply:
//
//   request  one line: a verb and a line feed, at most CONTROL_REQUEST_MAX
//            bytes in all, nothing after it. The verbs:
//              pause    computing pauses (the running core is held where it
//                       is) until resume, also across restarts
//              resume   ends the volunteer's pause
//              finish   no new work is fetched; the units in the queue are
//                       computed, their results returned, and the client
//                       ends with status 0
//              status   changes nothing
//   reply    lines ended by a line feed, then the client closes:
//              "ok"                     the request was done; then
//              "paused N"               the reasons holding, as bits
//              "reason KEY TEXT"        one line per reason holding: a
//                                       short key and the volunteer's words
//              "finishing yes" / "finishing no"
//              "warning TEXT"           done, but TEXT needs the reader's eye
//            or one line "error TEXT": nothing was changed.
//
// Only the client's own user, root and members of the folder's group are
// served; anyone else gets "error ..." and nothing changes.
#pragma once

#include <cstddef>

inline constexpr const char* CONTROL_SOCKET_NAME = "tvx4.control";

// The longest request, its line feed included.
inline constexpr size_t CONTROL_REQUEST_MAX = 32;

// The longest reply a client sends; a reader stops there.
inline constexpr size_t CONTROL_REPLY_MAX = 4096;

// How long the client waits for a request's line once connected, in
// seconds: a peer that sends nothing holds the channel no longer.
inline constexpr int CONTROL_REQUEST_SECONDS = 2;
