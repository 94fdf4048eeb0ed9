#include "client/control_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/compute_pause.h"
#include "client/control_channel_internal.h"
#include "facts/control_wire.h"
#include "output/log.h"
#include "runtime/process.h"

namespace {

constexpr mode_t kGroupSocketMode = 0660;
constexpr mode_t kOwnerSocketMode = 0600;
constexpr int kBacklog = 8;
constexpr uint32_t kThreadStack = 65536;
constexpr int kLargestGroupList = 65536;

int listener = -1;

// A refused user is logged once in a row, so that one who knocks again and
// again cannot fill the log.
uid_t lastRefused = static_cast<uid_t>(-1);

void Warn(const char* what) {
  LogAt(LEVEL_PROGRESS,
        "- Warning: no control channel (%s: %s); tvx-control cannot reach "
        "this client\n",
        what, std::strerror(errno));
}

// Whether group is among the peer's supplementary groups.
bool PeerInGroup(int fd, gid_t group) {
  std::vector<gid_t> groups(64);
  for (;;) {
    auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || size / sizeof(gid_t) <= groups.size() ||
        size / sizeof(gid_t) > kLargestGroupList)
      return false;
    groups.resize(size / sizeof(gid_t));
  }
  for (const gid_t g : groups) {
    if (g == group) return true;
  }
  return false;
}

// Who may use the channel as the folder is now; where the folder cannot be
// looked at, its owner and root alone.
ControlAccess AccessNow() {
  struct stat folder;
  if (stat(".", &folder) != 0) return {kOwnerSocketMode, false, 0};
  return ControlAccessOf(folder);
}

// Serves one connection, then closes it. The request is read even from a
// peer that is refused: a socket closed with unread data resets the
// connection, and the peer would lose the reply that says why.
void Serve(int fd) {
  const timeval limit = {CONTROL_REQUEST_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  uid_t peer = static_cast<uid_t>(-1);
  // The folder is looked at anew for each peer, so that a group whose
  // write access is taken away loses the channel at once.
  const bool allowed = ControlPeerAllowed(fd, AccessNow(), &peer);
  std::string verb;
  std::string reply = ControlReadRequest(fd, &verb);
  if (allowed) {
    if (reply.empty()) reply = ControlAnswer(verb, peer);
  } else {
    if (peer != lastRefused) {
      LogAt(LEVEL_PROGRESS, "- Refused a control request from user %d\n",
            static_cast<int>(peer));
    }
    lastRefused = peer;
    reply =
        "error refused: only the client's own user, root and, where its folder is "
        "group-writable, members of the folder's group may control it\n";
  }
  [[maybe_unused]] const ssize_t sent =
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void ChannelThread(void*) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Serve(fd);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      // Out of descriptors or memory: wait a moment rather than spin.
      SleepMs(1000);
    }
  }
}

// A socket an earlier run left is replaced; anything else under the name
// is not ours to remove.
bool NameFree() {
  struct stat info;
  if (lstat(CONTROL_SOCKET_NAME, &info) != 0) return errno == ENOENT;
  if (!S_ISSOCK(info.st_mode)) {
    errno = EEXIST;
    return false;
  }
  return unlink(CONTROL_SOCKET_NAME) == 0;
}

// The listening socket, with the mode and group access gives it; -1 (errno
// set, logged by the caller) when it cannot be had.
int Listen(const ControlAccess& access) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, CONTROL_SOCKET_NAME, sizeof address.sun_path - 1);
  // The file is made with the socket's own mode less the umask, so it is
  // never wider than access asks; the umask may narrow it, which the chmod
  // undoes once it is there.
  if (fchmod(fd, access.socketMode) != 0 || !NameFree() ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(CONTROL_SOCKET_NAME, access.socketMode) != 0 || listen(fd, kBacklog) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // The group that may connect is the folder's; where the client may not
  // give the socket to it, the socket stays in the client's own group.
  if (access.groupServed) {
    [[maybe_unused]] const int given =
        chown(CONTROL_SOCKET_NAME, static_cast<uid_t>(-1), access.group);
  }
  return fd;
}

}  // namespace

ControlAccess ControlAccessOf(const struct stat& folder) {
  if ((folder.st_mode & S_IWGRP) == 0) return {kOwnerSocketMode, false, folder.st_gid};
  return {kGroupSocketMode, true, folder.st_gid};
}

bool ControlPeerAllowed(int fd, const ControlAccess& access, uid_t* peerUid) {
  ucred peer = {};
  socklen_t size = sizeof peer;
  *peerUid = static_cast<uid_t>(-1);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  *peerUid = peer.uid;
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  if (!access.groupServed) return false;
  return peer.gid == access.group || PeerInGroup(fd, access.group);
}

int ControlChannelStart() {
  if (PauseFileHeld()) {
    LogAt(LEVEL_PROGRESS,
          "+ The volunteer paused computing (%s); tvx-control resume "
          "ends the pause\n",
          PAUSE_FILE_NAME);
    PauseSet(PauseReason::kVolunteer, true);
  }
  struct stat folder;
  if (stat(".", &folder) != 0) {
    Warn("the folder");
    return -1;
  }
  listener = Listen(ControlAccessOf(folder));
  if (listener < 0) {
    Warn(CONTROL_SOCKET_NAME);
    return -1;
  }
  ThreadId thread = 0;
  if (ThreadStart(&thread, ChannelThread, nullptr, kThreadStack) != 0) {
    Warn("no thread");
    close(listener);
    listener = -1;
    return -1;
  }
  return 0;
}
