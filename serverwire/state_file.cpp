#include "serverwire/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/file_replace.h"

std::string ReadWholeFile(const std::string& path, std::string* content,
                          bool missingIsEmpty) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missingIsEmpty) return "";
    return "cannot open " + path + ": " + std::strerror(errno);
  }
  char block[65536];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      std::string error = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      content->clear();
      return error;
    }
    content->append(block, static_cast<size_t>(got));
  }
  close(fd);
  return "";
}

std::string WriteWholeFile(const std::string& path, std::string_view content) {
  FileReplace r{};
  int code = FileReplaceBegin(&r, path.c_str(), 0644);
  if (code != 0)
    return "cannot start writing " + path + " (code " + std::to_string(code) + ")";
  size_t written = 0;
  while (written < content.size()) {
    uint64_t done = 0;
    // FileWrite takes counts below 2^31 at a time.
    uint64_t count = std::min<size_t>(content.size() - written, 1u << 30);
    if (FileWrite(&r.file, &done, content.data() + written, count) != 0 || done == 0)
      break;
    written += done;
  }
  // Commit refuses a temporary that is short of the whole content.
  code = FileReplaceCommit(&r, content.size());
  if (code != 0) return "cannot write " + path + " (code " + std::to_string(code) + ")";
  return "";
}
