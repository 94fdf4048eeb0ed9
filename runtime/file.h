// Files and directories.
//
// Unbuffered byte I/O on files named by text paths with "/" as separator,
// relative to the current directory unless absolute. Handles belong to the
// caller and must be zero-filled before FileOpen. Every descriptor is opened
// close-on-exec, so started programs inherit none.
//
// Path rules, applied before a path reaches the system: a path must be
// shorter than 256 characters (else -12 for files, -9 for directories), and
// every "|" in it is removed ("|" only marks, for DIR_CREATE, the point above
// which no directory is made). "/" is already the system's separator.
//
// Status codes:
//    0  success
//   -1  access denied on read or write; any other failure not listed
//   -2  handle missing; not found; read, write or close failure; invalid name
//   -4  read-only file system
//   -5  directory could not be created
//   -7  invalid directory mode
//   -8  directory handle busy (DirOpen) or not searching (DirClose)
//   -9  directory path too long or invalid
//  -10  FileOpen: handle already open; elsewhere: handle not open
//  -11  count or offset of 2^31 or more; seek refused
//  -12  file path too long
//  -13  invalid flags or lock mode
//  -16  size query failed
//  -18  handle or count destination missing (FileRead, FileWrite)
#pragma once

#include <cstdint>

#include "runtime/time.h"

// FileOpen flags, combinable.
inline constexpr uint32_t FILE_TEST = 1;  // only test that the path exists
inline constexpr uint32_t FILE_READ = 2;
inline constexpr uint32_t FILE_WRITE = 4;
inline constexpr uint32_t FILE_APPEND = 8;     // write at the end; seeking refused
inline constexpr uint32_t FILE_CREATE = 16;    // create if missing (owner rwx)
inline constexpr uint32_t FILE_TRUNCATE = 32;  // wipe, then cut to 0 (needs FILE_WRITE)
inline constexpr uint32_t FILE_FLUSH = 64;     // flush stdout after every write

// Lock modes: recorded on the handle, no other effect (no system lock is
// taken). Shared and mode 3 are refused together with FILE_WRITE.
inline constexpr uint32_t FILE_LOCK_NONE = 0;
inline constexpr uint32_t FILE_LOCK_SHARED = 1;
inline constexpr uint32_t FILE_LOCK_EXCLUSIVE = 2;

// DirOpen modes; exactly one is given.
inline constexpr int DIR_TEST = 1;    // succeed if the path is a directory
inline constexpr int DIR_LIST = 2;    // as DIR_TEST, keeping the search open
inline constexpr int DIR_CREATE = 4;  // create it and missing parents

struct FileHandle {
  char path[256];  // as given to FileOpen
  int64_t descriptor;
  uint32_t open;  // 1 while open
  uint32_t flags;
  uint32_t lockMode;  // cleared by FileClose
};

// FileInfo::type
inline constexpr uint32_t FILE_TYPE_REGULAR = 1;
inline constexpr uint32_t FILE_TYPE_DIRECTORY = 2;
inline constexpr uint32_t FILE_TYPE_CHARACTER = 3;
inline constexpr uint32_t FILE_TYPE_OTHER = 4;

struct FileInfo {
  int64_t size;
  uint32_t type;         // FILE_TYPE_*
  uint32_t permissions;  // the owner's: sum of 1 readable, 6 writable, 8 executable
  TimeValue modified;    // times in whole seconds
  TimeValue created;     // the status-change time
  TimeValue accessed;
};

struct DirHandle {
  char path[256];      // as given
  uint64_t entries;    // entry counter, 0 when a listing starts
  uint32_t searching;  // 1 while a DIR_LIST search is open
  void* search;        // the open directory stream (DIR*) while searching
};

// Opens path. With FILE_TEST only tests that the path (as given, "|"
// included) exists: 0, -2 if it does not, -1 on another failure; the handle
// is not marked open. FILE_CREATE makes a missing file with owner read, write
// and execute permission (less the umask): a downloaded core is created this
// way and must be executable. FILE_TRUNCATE overwrites the old content with
// zero bytes, pushes them to the disk and only then cuts the file to length
// 0; this also holds with FILE_APPEND. A device without a length (such as
// /dev/null) is opened as it is. Open failures: -2 not found, -4
// read-only file system, -1 otherwise. A failed open leaves no descriptor.
int FileOpen(FileHandle* h, const char* path, uint32_t flags, uint32_t lockMode);

// One read of up to count bytes; *done gets the number read (0 at the end).
// A missing buffer with a count above 0 is a read failure (-2).
int FileRead(void* buffer, uint64_t* done, FileHandle* h, uint64_t count);

// One write; *done gets the number written. With FILE_FLUSH, every buffered
// standard output stream of the process is flushed after a successful write.
// A missing data pointer with a count above 0 is a write failure (-2).
int FileWrite(FileHandle* h, uint64_t* done, const void* data, uint64_t count);

// Moves to an absolute offset. -1 on a handle opened with FILE_APPEND.
int FileSeek(FileHandle* h, uint64_t offset);

// The full 64-bit size of the open file; nothing relies on the 32-bit cap of
// older systems. -2 if h or size is missing (*size is 0 on any failure).
int FileSize(uint64_t* size, FileHandle* h);

// Clears the lock mode and closes. On failure (-2) the handle stays marked
// open, but its descriptor is set to -1: the system has released the number
// anyway, and a retry must never close it once another file reuses it.
int FileClose(FileHandle* h);

// Pushes the open file's content and size to the disk, so that what was
// written survives a crash. 0; -2 if h is missing or the disk reports a
// failure; -10 if h is not open.
int FileSync(FileHandle* h);

// Pushes to the disk the folder that holds path ("a/b": "a"; "b": the
// current directory; "/b": the root), so that a file created, renamed or
// removed there stays so after a crash. path itself need not exist; it may
// be as long as the system allows (PATH_MAX less its terminating zero). 0;
// -12 path too long; -2 the folder cannot be opened; -1 the disk reports a
// failure.
int FileSyncFolder(const char* path);

// Overwrites the content with zero bytes, pushes them to the disk, then
// removes the file. A missing file counts as deleted (0).
int FileDelete(const char* path);

// Facts about path (symbolic links followed). -1 if an argument is missing;
// -2 if the path does not exist; -1 on another failure.
int FileStat(FileInfo* info, const char* path);

// DIR_TEST and DIR_LIST: -1 for a missing directory, -2 for a path that names
// something other than a directory or a name the system refuses. DIR_CREATE:
// -5 also when the directory already exists, so callers test first.
int DirOpen(DirHandle* d, const char* path, int mode);
// Ends a DIR_LIST search. The handle is idle afterwards even when closing
// reports an error (-2), because the stream is released either way.
int DirClose(DirHandle* d);

// The current directory into out (256 bytes). 0; -10 if out is missing; -1
// with out empty when the current directory is gone or its path does not
// fit in 255 characters (a cut path would name another directory).
int DirCurrent(char* out);
