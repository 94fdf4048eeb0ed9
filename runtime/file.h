// Files and directories.
//
// Unbuffered byte I/O on files named by text paths with "/" as separator,
// relative to the current directory unless absolute. Handles belong to the
// caller and must be zero-filled before FileOpen. Every descriptor is opened
// close-on-exec, so started programs inherit none.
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
inline constexpr uint32_t FILE_TEST = 1;       // only test that the path exists
inline constexpr uint32_t FILE_READ = 2;
inline constexpr uint32_t FILE_WRITE = 4;
inline constexpr uint32_t FILE_APPEND = 8;     // write at the end; seeking refused
inline constexpr uint32_t FILE_CREATE = 16;    // create if missing (owner rwx)
inline constexpr uint32_t FILE_TRUNCATE = 32;  // wipe, then cut to 0 (needs FILE_WRITE)
inline constexpr uint32_t FILE_FLUSH = 64;     // flush stdout after every write

// Lock modes: recorded on the handle, no other effect.
inline constexpr uint32_t FILE_LOCK_NONE = 0;
inline constexpr uint32_t FILE_LOCK_SHARED = 1;
inline constexpr uint32_t FILE_LOCK_EXCLUSIVE = 2;

// DirOpen modes; exactly one is given.
inline constexpr int DIR_TEST = 1;    // succeed if the path is a directory
inline constexpr int DIR_LIST = 2;    // as DIR_TEST, keeping the search open
inline constexpr int DIR_CREATE = 4;  // create it and missing parents

struct FileHandle {
  char path[256];     // as given to FileOpen
  int64_t descriptor;
  uint32_t open;      // 1 while open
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
  uint32_t permissions;  // sum of 1 readable, 6 writable, 8 executable
  TimeValue modified;    // times in whole seconds
  TimeValue created;     // the status-change time
  TimeValue accessed;
};

struct DirHandle {
  char path[256];     // as given
  uint64_t entries;   // entry counter, 0 when a listing starts
  uint32_t searching; // 1 while a DIR_LIST search is open
  void* search;       // the platform's open directory stream
};

int FileOpen(FileHandle* h, const char* path, uint32_t flags, uint32_t lockMode);
// One read of up to count bytes; *done gets the number read (0 at the end).
int FileRead(void* buffer, uint64_t* done, FileHandle* h, uint64_t count);
// One write; *done gets the number written.
int FileWrite(FileHandle* h, uint64_t* done, const void* data, uint64_t count);
// Moves to an absolute offset.
int FileSeek(FileHandle* h, uint64_t offset);
int FileSize(uint64_t* size, FileHandle* h);
// On failure the handle stays marked open.
int FileClose(FileHandle* h);
// Overwrites the content with zero bytes, then removes the file. A missing
// file counts as deleted.
int FileDelete(const char* path);
int FileStat(FileInfo* info, const char* path);
int DirOpen(DirHandle* d, const char* path, int mode);
int DirClose(DirHandle* d);
// The current directory into out (256 bytes). 0; -10 if out is missing.
int DirCurrent(char* out);
