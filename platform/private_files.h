// Small files in a shared temporary directory, handled so that another user
// of the machine cannot redirect them.
//
// A directory under /tmp can be prepared by anyone. These operations never
// follow a symbolic link in the last step of a path and accept a directory
// only when it is a real directory owned by this user that nobody else may
// write into. Descriptors are close-on-exec.
//
// Status codes: 0 success; -1 missing argument or result too long; -2 the
// file or directory is missing or cannot be opened, read or written; -3 the
// path is a symbolic link, not the expected kind, or a directory not ours.
#pragma once

#include <cstdint>

// The temporary directory: TEMP, else TMPDIR, else "/tmp" (an empty variable
// counts as unset). Copies it into out (size bytes, zero-terminated); 0 or -1.
int TempDirectoryGet(char* out, uint64_t size);

// Creates path (mode 0700) and its missing parents; then checks that path
// itself is a directory (not a link to one) owned by this user and not
// writable by group or others.
int PrivateDirectoryEnsure(const char* path);

// Replaces the content of path with size bytes of data, creating the file
// (mode 0600) if needed. Refuses a path that is a symbolic link.
int PrivateFileWrite(const char* path, const void* data, uint64_t size);

// Reads at most size bytes from the start of path into buffer; *got is the
// number read. Refuses a symbolic link and anything but a regular file.
int PrivateFileRead(const char* path, void* buffer, uint64_t size, uint64_t* got);

// Removes the directory entry path (a link itself, never its target). A
// missing entry counts as removed.
int PrivateFileRemove(const char* path);
