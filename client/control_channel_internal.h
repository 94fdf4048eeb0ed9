// What the sources of the control channel share; not for other folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct stat;

// Who may use the channel besides the client's own user and root, and the
// socket's mode to match, as the folder's mode and group say. The folder's
// group is served only where the folder is group-writable: its members
// could then change the client's files anyway, while a folder that is
// merely in a group shared by many (users, say) lets none of them pause or
// finish the client.
struct ControlAccess {
  mode_t socketMode;  // 0660 when the group is served, else 0600
  bool groupServed;
  gid_t group;        // the folder's group
};
ControlAccess ControlAccessOf(const struct stat& folder);

// Whether the peer of the connected socket fd may control the client: its
// user is the client's own or root, or access serves a group that is the
// peer's own or one of its supplementary groups. *peerUid gets the peer's
// user (or -1 when the kernel tells nothing).
bool ControlPeerAllowed(int fd, const ControlAccess& access, uid_t* peerUid);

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
