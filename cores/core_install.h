// Putting an unpacked core in place in one step, the record of when its
// bundle was signed, and the clean-up of installs a crash cut short.
//
// A core is written to a temporary beside it ("TvxCore_7a.exe.XXXXXX"),
// pushed to the disk, made executable and renamed over the core, and the
// folder is pushed too (runtime/file_replace.h): at every instant the old
// core or the new one is there whole, never a part of one that could be
// started. A crash during an install leaves only its temporary, which
// CoreTemporariesRemove takes away at the next start.
//
// Signing record: beside each core installed from a signed bundle lies
// "<core>.signed" ("TvxCore_7a.exe.signed"), the time that bundle was signed
// as whole seconds since 2000-01-01 00:00:00 UTC in decimal, then a line
// feed. It is replaced durably before the core is renamed into place, so it
// never names a time older than the core's own, and it stays when the core
// is removed. A bundle signed earlier than the record is refused: nobody can
// bring back an older core, with its old faults, by serving its genuine old
// bundle. A core without a record (installed by hand or by an older client)
// takes any genuine bundle.
//
// Threads: the client thread.
#pragma once

#include <cstdint>

#include "integrity/buffer.h"
#include "runtime/file_replace.h"

inline constexpr const char* CORE_SIGNED_SUFFIX = ".signed";

// The file-name prefix of this edition's cores ("TvxCore_").
const char* CoreFilePrefix();

// Starts the install of corePath: its temporary, open in *install (a
// zero-filled record). 0, or -1 after "- Couldn't open file %s \n".
int CoreInstallBegin(FileReplace* install, const char* corePath);

// Writes the bytes of core (left in it) to the temporary, makes it
// executable by its owner (a core new to the folder gets mode 0700, a
// replaced one keeps its mode), replaces the signing record when signedAt is
// given, and renames the temporary over corePath. 0 once the new core is in
// place; -1 after the message, with the temporary gone and the old core (or
// none) as it was.
int CoreInstallFinish(FileReplace* install, const char* corePath, RkBuffer* core,
                      const int64_t* signedAt);

// The signing record of corePath: 0 with *signedAt, or -1 when there is none
// or it does not hold a time.
int CoreSignedRead(const char* corePath, int64_t* signedAt);

// Removes what installs cut short left in the current folder: files named as
// the temporaries of a core or its signing record ("<prefix>....exe.XXXXXX",
// "<prefix>....exe.signed.XXXXXX"), and those of the progress page
// ("unitinfo.txt.XXXXXX"). Run at start-up, before any install or core run.
void CoreTemporariesRemove();
