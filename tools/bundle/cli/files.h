// Whole-file reads and durable writes for the bundle tool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Reads the whole regular file at path. false and a message naming the path
// when it cannot be opened or read, is not a regular file, or holds more
// than limit bytes.
bool ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* out,
                   std::string* error);

// Writes data to path through a temporary file in the same folder, created
// with exactly mode: written, flushed to disk, then renamed over path (or,
// when replace is false, linked to path, which fails if path exists), and the
// folder flushed. At every moment path is absent, whole and old, or whole and
// new. On failure the temporary file is removed and path is untouched.
bool WriteFileDurably(const std::string& path, const std::vector<uint8_t>& data,
                      mode_t mode, bool replace, std::string* error);

// True when something exists at path (a dangling link included).
bool PathExists(const std::string& path);
