// Records what a test program pushes to the disk: its calls to fsync and
// rename land here first, are noted while recording is on, and go on to the
// C library. Tests check with it that data reached the disk before the step
// that relies on it, which a test cannot see by reading the files back.
//
// The definitions below replace the C library's for the whole program:
// include this header in exactly one source file of a test program.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The calls noted so far, in order: "fsync <path of the descriptor>" (a
// folder's path for a folder) and "rename <from> <to>" as given.
class SyncRecord {
 public:
  static void Start() {
    const std::lock_guard<std::mutex> hold(lock());
    calls().clear();
    on() = true;
  }
  static std::vector<std::string> Stop() {
    const std::lock_guard<std::mutex> hold(lock());
    on() = false;
    return calls();
  }
  static void Note(std::string call) {
    const std::lock_guard<std::mutex> hold(lock());
    if (on()) calls().push_back(std::move(call));
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static bool& on() {
    static bool recording = false;
    return recording;
  }
  static std::vector<std::string>& calls() {
    static std::vector<std::string> noted;
    return noted;
  }
};

}  // namespace testsupport

extern "C" int fsync(int fd) {
  std::error_code error;
  testsupport::SyncRecord::Note(
      "fsync " +
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error)
          .string());
  static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  testsupport::SyncRecord::Note(std::string("rename ") + from + " " + to);
  static const auto next =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}
