// A file that is there but cannot be used, told apart from a missing one and
// moved out of the way instead of being written over.
//
// Start-up makes a new "queue.dat" or "client.cfg" when it cannot load the
// old one. Only a missing file may simply be made: a file that exists still
// holds what the user had (units, settings), even when this process cannot
// read it, so it is renamed aside first. And a file that could not be read
// for a passing cause (no descriptor or memory left, an I/O error) is not
// the file's fault at all: it is left where it is, to be read at a later
// start.
//
// reason and kept are buffers of the caller, always zero-terminated when
// their size is above 0; reason gets a short text for the log, such as the
// system's "Permission denied".
#pragma once

#include <cstddef>
#include <cstdint>

// What FileLoadCheck finds at a path.
inline constexpr int FILE_LOAD_READABLE = 0;  // a regular file that opens and reads
inline constexpr int FILE_LOAD_MISSING = 1;   // nothing by that name
// The file's own fault, which waiting will not mend: access refused, or not
// a regular file (a folder, a pipe, a socket, a loop of links).
inline constexpr int FILE_LOAD_REFUSED = 2;
// Anything that says nothing against the file: out of descriptors or
// memory, an input/output error, and every cause not named above.
inline constexpr int FILE_LOAD_FAILED = 3;

// Opens path for reading (following links, as every load does, but never
// waiting for the writer of a pipe) and reads it from the start until
// capacity bytes or its end; *size gets the number read. buffer may be
// missing when capacity is 0, which only opens the file. One of the codes
// above; reason is set unless the file is READABLE.
int FileLoadCheck(const char* path, void* buffer, uint64_t capacity, uint64_t* size,
                  char* reason, size_t reasonSize);

// Renames path to "<path>.<label>-<YYYYMMDD-HHMMSS>" (the time of day in
// UTC), or to that name followed by "-2", "-3" and so on when an earlier
// file took it: never onto a name that exists. path itself may be a link or
// a folder; it is moved as it is. The rename is not pushed to the disk: a
// crash may bring back the old name, with the old content, which loses
// nothing; the next durable save in the folder pushes both. 0 with the new
// name in kept; -1 with reason when path stays where it is.
int FileKeepAside(const char* path, const char* label, char* kept, size_t keptSize,
                  char* reason, size_t reasonSize);

// Undoes FileKeepAside: renames kept back to path, unless path exists again.
// 0, or -1 (both names as they were).
int FileKeepUndo(const char* kept, const char* path);
