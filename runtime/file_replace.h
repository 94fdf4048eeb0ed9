// Durable replacement of a whole file.
//
// The new content is written to a temporary file beside the target
// ("<target>.XXXXXX", created exclusively, close-on-exec). Commit checks that
// all of it arrived, pushes it to the disk, renames it over the target and
// pushes the folder too, so that at every instant either the whole old file
// or the whole new one is there: a crash or a full disk never leaves a short
// file. A crash before Commit may leave the temporary behind; the target is
// untouched then.
//
//   FileReplace r{};
//   if (FileReplaceBegin(&r, "queue.dat", 0600) != 0) return ...;
//   ... FileWrite(&r.file, ...) or FilePrint(&r.file, ...), counting bytes ...
//   return FileReplaceCommit(&r, bytesWritten);   // or FileReplaceAbort(&r)
//
// The record belongs to the caller, is zero-filled before Begin, and is
// zero-filled again by Commit and Abort, whatever their outcome. Codes as in
// runtime/file.h:
//    0  success
//   -1  an argument is missing; the target is not a regular file; the
//       content is incomplete; a flush or the rename failed. After a failed
//       Commit the target is as it was, except when only the final flush of
//       the folder failed: the new file is in place then, but a crash could
//       still bring the old one back.
//   -2  the folder does not exist
//   -4  read-only file system
//  -10  Begin: record already in use; Commit: nothing begun
//  -12  path too long: the temporary's name must fit in 255 characters, so
//       the target's path may have at most 248
#pragma once

#include <cstdint>

#include "runtime/file.h"

struct FileReplace {
  FileHandle file;   // the temporary, open for writing from Begin to the end
  char target[256];  // the target's path after the path rules
};

// Starts a replacement of path. The new file gets the permissions of the
// file it replaces, or newFileMode (exactly, regardless of the umask) when
// there is none yet; in a process that may not change modes (a confined
// core) it stays readable and writable by its owner alone.
int FileReplaceBegin(FileReplace* r, const char* path, uint32_t newFileMode);

// Finishes the replacement if the temporary holds exactly expectedSize
// bytes; otherwise removes the temporary and keeps the target.
int FileReplaceCommit(FileReplace* r, uint64_t expectedSize);

// Removes the temporary and keeps the target. 0; -1 if r is missing.
int FileReplaceAbort(FileReplace* r);

// Removes the temporaries that replacements of path left behind when the
// process ended before Commit or Abort: the regular files beside the target
// named "<target>." and six letters or digits. For a moment when no
// replacement of path can be under way (start-up, once the instance is
// known to be alone). The number removed, or a negative code (-2 the folder
// cannot be opened, -12 path too long, -1 otherwise).
int FileReplaceRemoveLeftovers(const char* path);
