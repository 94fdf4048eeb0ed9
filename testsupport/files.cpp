/*
 * Whole-file helpers for tests built on C++ streams and std::filesystem, with POSIX stat used only
 * for permission bits. Writes make the parent folders first and report failure as a non-fatal
 * googletest failure instead of returning it. ReplaceWholeFile writes a ".new" sibling through
 * WriteWholeFile and renames it over the target.
 */
#include "testsupport/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A missing file leaves in unopened; the insertion then copies nothing and str() is empty.
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<uint8_t> ReadWholeFileBytes(const fs::path& path) {
  const std::string bytes = ReadWholeFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void WriteWholeFile(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;  // a failure here shows as the failure to open below
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check makes an error during the final flush count as a failed write.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write the test file " << path;
}

void WriteWholeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  WriteWholeFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ReplaceWholeFile(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary += ".new";
  WriteWholeFile(temporary, bytes);
  std::error_code failed;
  // rename replaces path in a single step; when it fails, the ".new" file is left behind.
  fs::rename(temporary, path, failed);
  if (failed)
    ADD_FAILURE() << "cannot replace the test file " << path << ": " << failed.message();
}

bool FileExists(const fs::path& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling link still exists; an error gives a status
  // that exists() reports as false.
  return fs::exists(fs::symlink_status(path, ignored));
}

std::set<std::string> FolderNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

unsigned ModeBits(const fs::path& path) {
  struct stat facts {};
  // ~0u cannot collide with a real result, since real results are masked to 07777.
  if (stat(path.c_str(), &facts) != 0) return ~0u;
  return facts.st_mode & 07777;
}

}  // namespace testsupport
