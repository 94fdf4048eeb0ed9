// Whole-file reads and durable whole-file writes for the server's state.
//
// A write goes through a temporary beside the target that is flushed and
// renamed over it (runtime/file_replace.h), so a crash leaves the old file or
// the new one, never a short one. Both return "" on success or a message
// naming the file and what failed.
#pragma once

#include <string>
#include <string_view>

// Reads the whole file at path into *content. A missing file is not an error
// when missingIsEmpty is set: *content is then empty.
std::string ReadWholeFile(const std::string& path, std::string* content,
                          bool missingIsEmpty);

// Replaces the file at path with content (mode 0644 when it is new).
std::string WriteWholeFile(const std::string& path, std::string_view content);
