/*
 * Produces a verdict from the lab's comparison program. CompareWithProgram writes both results
 * into a fresh folder made by mkdtemp, and RunWithin forks and execs the program on the two file
 * names. RunWithin learns of a failed exec through a close-on-exec pipe, then polls waitpid every
 * 10 ms; when the deadline passes it kills the program's whole process group. The exit status
 * becomes the verdict, and the folder is removed on every path once it was made.
 */
#include "projectserver/compare_program.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "serverwire/state_file.h"

namespace {

// The program's exit status, or why there is none.
bool RunWithin(const std::string& program, const std::string& a, const std::string& b,
               int seconds, int* status, std::string* why) {
  std::string words[3] = {program, a, b};
  char* argv[4] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  // Tells the parent that exec failed, with errno; closed by a good exec.
  int report[2];
  // O_CLOEXEC closes the write end on a successful exec, so the parent's read sees end of file;
  // after a failed exec the child writes errno into it.
  if (pipe2(report, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that a timeout ends its children too
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv);
    const int code = errno;
    (void)!write(report[1], &code, sizeof code);
    _exit(127);
  }
  // The parent sets the group as well as the child, so the group exists for kill(-pid) whichever
  // of them runs first.
  setpgid(pid, pid);
  // The parent's copy of the write end must go, or its read would never see end of file.
  close(report[1]);
  int execError = 0;
  const bool execFailed = read(report[0], &execError, sizeof execError) == sizeof execError;
  close(report[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      *why = std::string("waitpid: ") + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, status, 0);
      *why = "it ran longer than " + std::to_string(seconds) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked only after the child was reaped; the child's exit status 127 is then ignored in favour
  // of errno.
  if (execFailed) {
    *why = std::string("it cannot be started: ") + std::strerror(execError);
    return false;
  }
  if (!WIFEXITED(*status)) {
    *why = "it was ended by signal " + std::to_string(WTERMSIG(*status));
    return false;
  }
  return true;
}

}  // namespace

Comparison CompareWithProgram(const std::string& program, std::string_view first,
                              std::string_view second, int seconds, std::string* why) {
  why->clear();
  std::error_code ignored;
  std::string folder =
      (std::filesystem::temp_directory_path(ignored) / "tvx-compare-XXXXXX").string();
  // mkdtemp makes the folder for this user alone.
  if (mkdtemp(folder.data()) == nullptr) {
    *why = std::string("no temporary folder: ") + std::strerror(errno);
    return Comparison::NoVerdict;
  }
  const std::string a = folder + "/first.dat", b = folder + "/second.dat";
  std::string error = WriteWholeFile(a, first);
  if (error.empty()) error = WriteWholeFile(b, second);
  int status = 0;
  Comparison verdict = Comparison::NoVerdict;
  if (!error.empty()) {
    *why = error;
  } else if (RunWithin(program, a, b, seconds, &status, why)) {
    verdict = WEXITSTATUS(status) == 0 ? Comparison::Equivalent : Comparison::Different;
  }
  std::filesystem::remove_all(folder, ignored);
  return verdict;
}
