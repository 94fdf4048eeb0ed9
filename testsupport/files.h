// Whole-file reads and writes for tests, done with the C++ library so that
// the code under test is never its own oracle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The bytes of the file at path; empty when it is missing or cannot be read
// (tests compare against the empty text to see that nothing was written).
std::string ReadWholeFile(const std::filesystem::path& path);
// The same as bytes, for the tests that keep binary data so.
std::vector<uint8_t> ReadWholeFileBytes(const std::filesystem::path& path);

// Replaces the file at path with bytes, making the folders above it first.
// A file that cannot be written is a googletest failure of the running test,
// so that a fixture never silently goes missing.
void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);
void WriteWholeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Writes bytes to a temporary beside path and renames it over path, so that
// a reader watching path never sees part of the new text.
void ReplaceWholeFile(const std::filesystem::path& path, std::string_view bytes);

// Whether anything (a file, a folder, a dangling link) has the name path.
bool FileExists(const std::filesystem::path& path);

// The names of the entries of folder, without "." and "..".
std::set<std::string> FolderNames(const std::filesystem::path& folder);

// The permission bits (with set-user, set-group and sticky) of the file at
// path, through symbolic links; ~0u when there is no such file.
unsigned ModeBits(const std::filesystem::path& path);

}  // namespace testsupport
