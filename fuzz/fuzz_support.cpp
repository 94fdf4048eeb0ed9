/*
 * Implements the harness helpers with only the standard library and POSIX calls. A helper that
 * cannot do its job aborts, so a fault in the harness never passes for a finding. The scratch
 * folder's path is kept file-local for the exit handler that deletes it.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fuzz {

namespace {

std::filesystem::path scratchFolder;

void RemoveScratchFolder() {
  std::error_code ignored;
  if (!scratchFolder.empty()) std::filesystem::remove_all(scratchFolder, ignored);
}

}  // namespace

void EnterScratchFolder() {
  // In memory where there is such a file system: the readers under test
  // flush every file they save to disk, which on a disk would set the pace.
  const char* base = std::getenv("TVX_FUZZ_SCRATCH");
  if (base == nullptr) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/tvx-fuzz-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern then holds the created folder's name, which
  // is kept for removal.
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
    std::perror("fuzz: scratch folder");
    std::abort();
  }
  scratchFolder = pattern;
  std::atexit(RemoveScratchFolder);
}

void SilenceStandardOutput() {
  // Flushes first so that output already buffered reaches the old destination before dup2
  // redirects the descriptor.
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::perror("fuzz: /dev/null");
    std::abort();
  }
  close(null);
}

void WriteWholeFile(const char* path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  // Checked after close, so an error while flushing the last bytes also stops the run.
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path);
    std::abort();
  }
}

std::string ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz: %s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz
