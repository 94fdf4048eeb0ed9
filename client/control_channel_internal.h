// What the sources of the control channel share; not for other folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Whether the peer of the connected socket fd may control the client whose
// folder belongs to group folderGroup: its user is the client's own or
// root, or its group or one of its supplementary groups is folderGroup.
// *peerUid gets the peer's user (or -1 when the kernel tells nothing).
bool ControlPeerAllowed(int fd, gid_t folderGroup, uid_t* peerUid);

// Reads one request line from fd, within the socket's receive time-out.
// "" with *verb set (without the line feed), or the error reply for a
// request that is too long, not ended by a line feed, followed by more, or
// that never came.
std::string ControlReadRequest(int fd, std::string* verb);

// The reply to one request line (without its line feed), done as the
// protocol says; peer is named in the log.
std::string ControlAnswer(const std::string& verb, uid_t peer);

// The volunteer's pause, kept in PAUSE_FILE_NAME. Save writes it durably
// (temporary, sync, rename, folder synced); Clear removes it durably. 0, or
// -1 with *why set.
int PauseFileSave(std::string* why);
int PauseFileClear(std::string* why);

// Whether the folder holds a saved pause.
bool PauseFileHeld();
