// Confining a core to its unit's files. A core parses payloads that come
// over plain HTTP, so a core taken over by a crafted payload must find
// nothing of the volunteer's machine within reach, and must not be able to
// harm the client or any other process.
//
// A confined core may:
//   - read, write, create and remove files and folders beneath the work
//     folder (its unit files, its log and checkpoints, its temporaries:
//     TMPDIR, TEMP and TMP point there);
//   - read and execute its own program file;
//   - read, list and execute the system's read-only trees: /usr whole (with
//     /usr/local), /bin, /sbin, /lib, /lib32, /lib64 and /libx32, so that a
//     core may be a script in any language the system has; what it starts
//     is confined the same way;
//   - read what the loader, the locale and time-zone code and Python's site
//     set-up read under /etc: ld.so.cache, ld.so.preload, localtime,
//     timezone, locale.alias, locale.conf and the python3* folders;
//   - read its own /proc entry, /proc/cpuinfo and /sys/devices/system/cpu
//     (runtimes count processors there);
//   - write /dev/null, read /dev/urandom;
//   - open its own two signal semaphores (runtime/process.h names them),
//     which the client makes for it, fresh, mode 0600 and count 0, before
//     the core confines itself; a core cannot make, open or remove any other
//     object in /dev/shm, so it creates no POSIX shared memory or semaphore
//     of its own;
//   - signal its own processes: with Landlock's signal scoping (version 6
//     and later) every process it started; below that, its own process
//     group, itself by id, and signal 0 to any process. Its lifeline check
//     needs no signal: runtime/process.h probes through a process
//     descriptor.
// It may not open, list or change anything else: not the rest of the
// client's folder (client.cfg, queue.dat, the log, other cores), not home
// folders, /root, /var, /tmp, the rest of /etc or the registry store; it may
// not make symbolic links, named pipes, sockets or devices, and may not open
// any socket at all (Landlock refuses TCP bind and connect where the
// kernel's Landlock has network rules, and abstract UNIX sockets from
// version 6; the system call filter refuses socket() whatever the version).
//
// Landlock does not govern modes, owners, times, extended attributes,
// SysV IPC, message queues, keys or other processes; the system call
// filter refuses them for the core and everything it starts, whatever the
// Landlock version (the table is in core_syscall_filter.cpp): chmod and
// chown in every form (EPERM), setting times on a path (EPERM; setting
// them on a file the core has open stays allowed, as touch does), setting
// or removing extended attributes (EPERM), truncate by path where Landlock
// has no truncate right (version 2 and below, EPERM), cross-process memory
// and descriptor access, kcmp, open_by_handle_at, mounting, new
// namespaces and setns (EPERM), changing another process's priority or
// limits (EPERM), signals below version 6 as above (EPERM), and io_uring,
// SysV IPC, POSIX message queues, the kernel keyring, perf events, bpf,
// userfaultfd and clone3 (ENOSYS, as a kernel built without them answers,
// which programs already handle; clone3 falls back to clone, whose flags the
// filter can read). System calls of another architecture's table are
// refused (ENOSYS). ptrace is left to Landlock, which at every version lets
// a core trace only its own processes (LeakSanitizer and debuggers trace
// their own).
//
// A core runs with no new privileges (set-user-ID bits do nothing), with no
// capabilities even when the client runs as root, and leaves no core dump.
//
// Landlock is used at the highest version the kernel offers. Where the
// kernel has none, or "[settings] sandbox=no" turns confinement off, the
// core runs unconfined as before and the client logs once
// "- Warning: cores run unconfined (reason)". Where the filter does not
// know the machine's architecture, Landlock alone confines the core and the
// client logs once "- Warning: cores run partly confined (reason)".
//
// Use: CoreSandboxPrepare in the client (it opens descriptors and may log);
// fork; CoreSandboxAdmit in the client with the child's id while the child
// waits; CoreSandboxEnter in the child between fork and exec, once the
// client has admitted it (raw system calls only, nothing that allocates);
// CoreSandboxRelease in the client after that. Once the core has ended,
// and before it is reaped, CoreSemaphoresRemove removes its semaphores (a
// confined core cannot). Prepare, admit and release are for the thread that
// starts the core.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct CoreSandbox {
  bool confined = false;  // false: the core runs as before
  int ruleset = -1;       // the Landlock ruleset, close-on-exec
  int abi = 0;            // the Landlock version the ruleset was made for
};

// Decides whether the core of coreFile, working in workDir, runs confined,
// and prepares its ruleset. 0 with box->confined telling which; -1 when
// confinement is wanted and offered but its ruleset cannot be made (the core
// must then not start). Logs the unconfined or partly confined warning once
// per process.
int CoreSandboxPrepare(CoreSandbox* box, const char* coreFile, const char* workDir);

// In the client, after the fork and before the child confines itself:
// makes the child's two signal semaphores and lets the ruleset open those
// two files. Where that cannot be done (another user holds a name), nothing
// of it is left and the core listens for real signals instead, as
// runtime/process.h describes. Does nothing for an unconfined box.
void CoreSandboxAdmit(CoreSandbox* box, pid_t child);

// In the child: no new privileges, no capabilities, no core dumps, the
// ruleset, the system call filter. Closes the ruleset. 0, or the errno of
// the step that failed (the child must then not run the core). Does nothing
// for an unconfined box.
int CoreSandboxEnter(CoreSandbox* box);

// In the client after the fork: closes what Prepare opened; *box is empty
// afterwards.
void CoreSandboxRelease(CoreSandbox* box);

// Removes the signal semaphores of process pid, where this user holds
// them. Only for a core that has ended and is not yet reaped: its id cannot
// have been given to another process.
void CoreSemaphoresRemove(pid_t pid);

// True when process pid has open the semaphore that a stop (signal 2) to it
// would release: a core built on the runtime listens there, whether the
// client made the semaphore or the core did. False for any other process,
// and when its memory map cannot be read.
bool CoreListensForStop(pid_t pid);

// For the end-to-end tests' build of the client only: confines cores as if
// the kernel offered Landlock version abi at most (1 or more); 0 restores
// the kernel's own.
void CoreSandboxAbiCap(int abi);

// --- The layers, each usable alone (tests try them one by one) ---

// The highest Landlock version the kernel offers, or -1 with errno ENOSYS
// (no Landlock in this kernel) or EOPNOTSUPP (turned off at boot).
int LandlockVersion();

// The ruleset described above for Landlock version abi (1 or more, at most
// the kernel's): a new close-on-exec descriptor, or -1 with errno set.
int CoreRulesetMake(int abi, const char* coreFile, const char* workDir);

// Lets the ruleset read and write the file at path (a semaphore made for
// the core). 0, or -1 with errno set.
int CoreRulesetAllowFile(int ruleset, const char* path);

// Lets the ruleset read the calling process's own /proc entry, then
// restricts the calling thread with it and closes it; needs no new
// privileges set first. 0 or an errno.
int CoreRulesetEnter(int ruleset);

// Installs the system call filter for a core whose ruleset has Landlock
// version abi, in the process self (the core, which leads its own process
// group); needs no new privileges set first. 0 or an errno (ENOSYS on a
// machine the filter does not know).
int CoreSyscallFilterEnter(int abi, pid_t self);

// Whether the filter knows this machine's architecture.
bool CoreSyscallFilterKnown();

// Drops every capability of the calling thread for good, and makes sure
// that no program it executes gains any, even as root. 0 or an errno.
int CoreCapabilitiesDrop();
