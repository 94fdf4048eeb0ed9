// Confining a core to its unit's files. A core parses payloads that come
// over plain HTTP, so a core taken over by a crafted payload must find
// nothing of the volunteer's machine within reach.
//
// A confined core may:
//   - read, write, create and remove files and folders beneath the work
//     folder (its unit files, its log and checkpoints, its temporaries:
//     TMPDIR, TEMP and TMP point there);
//   - read and execute its own program file, and read and execute what the
//     dynamic loader needs: the library folders /lib, /lib64, /usr/lib,
//     /usr/lib64 and the files /etc/ld.so.cache and /etc/ld.so.preload;
//   - read and execute the system's programs in /bin and /usr/bin, so that
//     a core may be a script; what it starts is confined the same way;
//   - read its own /proc entry (runtimes read their own maps and status);
//   - write /dev/null, read /dev/urandom, and make, open and remove the
//     POSIX semaphores in /dev/shm (the stop signal travels through them);
//   - see whether the client still lives and signal it (kill(pid, 0)):
//     signals are deliberately left unscoped.
// It may not open, list or change anything else: not the rest of the
// client's folder (client.cfg, queue.dat, the log, other cores), not the
// home folder, the registry store or /tmp; it may not make symbolic links,
// named pipes, sockets or devices, and may not open any socket at all
// (Landlock refuses TCP bind and connect where the kernel's Landlock has
// network rules; a seccomp filter refuses socket() and io_uring, whatever
// the Landlock version). It runs with no new privileges (set-user-ID bits
// do nothing) and leaves no core dump.
//
// Landlock is used at the highest version the kernel offers. Where the
// kernel has none, or "[settings] sandbox=no" turns confinement off, the
// core runs unconfined as before and the client logs once
// "- Warning: cores run unconfined (reason)".
//
// Use: CoreSandboxPrepare in the client (it opens descriptors and may log),
// CoreSandboxEnter in the child between fork and exec (raw system calls
// only, nothing that allocates), CoreSandboxRelease in the client after the
// fork. Prepare and release are for the thread that starts the core.
#pragma once

#include <cstdint>

struct CoreSandbox {
  bool confined = false;  // false: the core runs as before
  int ruleset = -1;       // the Landlock ruleset, close-on-exec
};

// Decides whether the core of coreFile, working in workDir, runs confined,
// and prepares its ruleset. 0 with box->confined telling which; -1 when
// confinement is wanted and offered but its ruleset cannot be made (the core
// must then not start). Logs the unconfined warning once per process.
int CoreSandboxPrepare(CoreSandbox* box, const char* coreFile, const char* workDir);

// In the child: no new privileges, no core dumps, the ruleset, the socket
// filter. Closes the ruleset. 0, or the errno of the step that failed (the
// child must then not run the core). Does nothing for an unconfined box.
int CoreSandboxEnter(CoreSandbox* box);

// In the client after the fork: closes what Prepare opened; *box is empty
// afterwards.
void CoreSandboxRelease(CoreSandbox* box);

// --- The layers, each usable alone (tests try them one by one) ---

// The highest Landlock version the kernel offers, or -1 with errno ENOSYS
// (no Landlock in this kernel) or EOPNOTSUPP (turned off at boot).
int LandlockVersion();

// The ruleset described above for Landlock version abi (1 or more): a new
// close-on-exec descriptor, or -1 with errno set.
int CoreRulesetMake(int abi, const char* coreFile, const char* workDir);

// Lets the ruleset read the calling process's own /proc entry, then
// restricts the calling thread with it and closes it; needs no new
// privileges set first. 0 or an errno.
int CoreRulesetEnter(int ruleset);

// Installs the seccomp filter that refuses socket() with EACCES and
// io_uring_setup() with ENOSYS, and every system call of another
// architecture's table; needs no new privileges set first. 0 or an errno
// (ENOSYS on a machine the filter does not know).
int CoreSocketFilterEnter();
