// A stand-in core for the launcher's tests. It reports how it was started
// into "<dir>probe_<suffix>.txt": its arguments, its priority, scheduling
// policy and session, and where each of its open descriptors leads. Then it
// plays the core's part as the environment asks:
//   PROBE_PROGRESS  a 512-byte progress record to write first, as
//                   "<name>,<total>,<done>"
//   PROBE_LOG       text for its log, written in two halves with a pause
//                   between (a "|" marks where the first half ends)
//   PROBE_HOLD      a path: once the log is written, wait until it exists
//   PROBE_DEAF      set: ignore the real SIGINT and SIGTERM, start a child
//                   that does the same (its id reported as "child <pid>"),
//                   and never end
//   PROBE_EXIT      its exit code, or "kill" to end by SIGKILL
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Argument(int argc, char** argv, const char* word) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], word) == 0) return argv[i + 1];
  }
  return "";
}

void Report(const std::string& path, int argc, char** argv) {
  FILE* out = std::fopen(path.c_str(), "we");
  if (out == nullptr) return;
  for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
  errno = 0;
  std::fprintf(out, "pid %d\n", static_cast<int>(getpid()));
  std::fprintf(out, "nice %d\n", getpriority(PRIO_PROCESS, 0));
  std::fprintf(out, "idle %d\n", sched_getscheduler(0) == SCHED_IDLE ? 1 : 0);
  std::fprintf(out, "leader %d\n", getsid(0) == getpid() ? 1 : 0);
  DIR* fds = opendir("/proc/self/fd");
  const int own = fds != nullptr ? dirfd(fds) : -1;
  for (dirent* entry; fds != nullptr && (entry = readdir(fds)) != nullptr;) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == own || fd == fileno(out)) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    std::fprintf(out, "fd %d %s\n", fd, target);
  }
  if (fds != nullptr) closedir(fds);
  std::fclose(out);
}

void WriteProgress(const std::string& path, const char* field) {
  unsigned char record[512] = {};
  char name[80] = {};
  unsigned total = 0;
  unsigned done = 0;
  if (std::sscanf(field, "%79[^,],%u,%u", name, &total, &done) != 3) return;
  std::memcpy(record + 4, name, std::strlen(name));
  for (int i = 0; i < 4; ++i) {
    record[84 + i] = static_cast<unsigned char>(total >> (8 * i));
    record[88 + i] = static_cast<unsigned char>(done >> (8 * i));
  }
  FILE* out = std::fopen(path.c_str(), "we");
  if (out == nullptr) return;
  std::fwrite(record, 1, sizeof record, out);
  std::fclose(out);
}

void WriteLog(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t cut = text.find('|');
  const std::string first = text.substr(0, cut);
  [[maybe_unused]] ssize_t n = write(fd, first.data(), first.size());
  if (cut != std::string::npos) {
    // Long enough for the reader to meet the unfinished line at the end.
    usleep(1200 * 1000);
    const std::string rest = text.substr(cut + 1);
    n = write(fd, rest.data(), rest.size());
  }
  close(fd);
}

// Lets the test look at the client while the core still runs.
void HoldUntilExists(const char* path) {
  while (access(path, F_OK) != 0) usleep(20 * 1000);
}

// A core that no stop reaches, with a child in its process group.
[[noreturn]] void StayDeaf(const std::string& report) {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  FILE* out = std::fopen(report.c_str(), "ae");
  if (out != nullptr) {
    std::fprintf(out, "child %d\n", static_cast<int>(child));
    std::fclose(out);
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = Argument(argc, argv, "-dir");
  const std::string suffix = Argument(argc, argv, "-suffix");
  const std::string report = dir + "probe_" + suffix + ".txt";
  Report(report, argc, argv);
  if (std::getenv("PROBE_DEAF") != nullptr) StayDeaf(report);
  if (const char* progress = std::getenv("PROBE_PROGRESS")) {
    WriteProgress(dir + "wuinfo_" + suffix + ".dat", progress);
  }
  if (const char* log = std::getenv("PROBE_LOG")) {
    WriteLog(dir + "logfile_" + suffix + ".txt", log);
  }
  if (const char* hold = std::getenv("PROBE_HOLD")) HoldUntilExists(hold);
  const char* code = std::getenv("PROBE_EXIT");
  if (code != nullptr && std::strcmp(code, "kill") == 0) raise(SIGKILL);
  return code != nullptr ? std::atoi(code) : 100;
}
