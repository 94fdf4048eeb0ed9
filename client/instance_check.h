// Guards against two clients with the same machine ID on one machine.
//
// Each running client records itself in a marker file, "<temp>/tvx/f<id>"
// (temp: TEMP, else TMPDIR, else /tmp): its process ID on the first line and
// its current directory on the second. A start that finds a marker naming
// another live process reports the conflict, deletes the marker and ends with
// status 1; the next start then simply records itself.
//
// The marker is never reached through a symbolic link, and the "tvx"
// directory must be a private directory of this user. When it is not (another
// user made it, it is a link, or others may write in it), the marker lives in
// "<temp>/tvx-<uid>" instead, with a warning in the log; when that is not
// private either, there is no marker and no check. The path is fixed at the first call,
// from that call's machine ID, for the life of the process; IDs outside 1 to 8, or a path
// of 100 characters or more, mean no marker at all.
//
// Whatever becomes of the marker, the check also locks "tvx4.lock" in the
// client's own folder (runtime/process_lock.h) and holds it until the
// process ends, so that two clients never share a folder: a start that
// finds it held reports the conflict as for a marker (the holder's record
// is in the lock file) and ends with status 1; one that cannot lock it at
// all ends with status -1, except where the file system keeps no locks
// (a warning then). A refused start writes no marker.
#pragma once

#include <cstdint>

inline constexpr int INSTANCE_CHECK = 0;   // check, then record this process
inline constexpr int INSTANCE_REMOVE = 1;  // delete the marker, whoever it names

// InstanceCheckFor with the machine ID of the loaded settings; nothing at all
// before start-up has called InstanceCheckMachineIdKnown, so that an end
// before the settings are loaded (a bad argument) touches no marker.
void InstanceCheck(int mode);
void InstanceCheckMachineIdKnown();

// Runs the check or the removal for machineId. A conflict ends the process
// with status 1 (ClientExit) after writing its three lines unstamped.
void InstanceCheckFor(int mode, uint32_t machineId);
