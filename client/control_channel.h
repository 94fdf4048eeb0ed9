// The control channel: the running client listens for tvx-control on a UNIX
// socket in its folder (facts/control_wire.h has the protocol).
//
// The socket is CONTROL_SOCKET_NAME: mode 0660 in the folder's group where
// the folder is group-writable, else mode 0600; a socket left by an
// earlier run is replaced (the folder's lock, client/instance_check.h,
// tells that no other client uses it). One thread blocks in accept and
// serves one connection at a time, so the channel costs no wake-up while
// nobody asks. Each peer is checked by the kernel's account of it
// (SO_PEERCRED, SO_PEERGROUPS): the client's own user and root are served,
// and members of the folder's group while the folder is group-writable
// (those who may change the client's files anyway); anyone else is refused.
//
// The volunteer's pause is kept in PAUSE_FILE_NAME, so that it survives a
// restart until resumed.
#pragma once

inline constexpr const char* PAUSE_FILE_NAME = "tvx4.paused";

// Takes up a pause the volunteer left in the folder, then starts listening
// on the channel's own thread. 0, or -1 (logged) when the channel cannot be
// had: the client then runs without it.
int ControlChannelStart();
