// What the sources of status/ share among themselves; not for other folders.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/bytes.h"
#include "status/status.h"

// Reads the regular file name in the folder open at dirFd: at most limit
// bytes, from the end of the file when tail is set, else from its start.
// The file is opened read-only, without following a symbolic link and
// without waiting on a FIFO. 0 with *out filled and *size the file's whole
// size; -1 with errno set (ELOOP or EINVAL for what is not a regular file).
int ReadFolderFile(int dirFd, const char* name, uint64_t limit, bool tail,
                   std::string* out, uint64_t* size);

// Opens the subfolder name of dirFd for reading, without following a
// symbolic link. The descriptor, or -1.
int OpenSubfolder(int dirFd, const char* name);

// The progress record of the unit at position, read from the work folder
// open at workFd; present is false when there is no whole record.
StatusProgress ReadProgress(int workFd, uint32_t position);

// The last lines of text (its line ends, LF or CR LF, removed), at most
// count of them, oldest first. A last line without its line end counts.
std::vector<std::string> LastLines(const std::string& text, size_t count);
