// The development core with a probe in front, for the tests of the core's
// confinement. On a normal run (not " -cleanup") it first tries what a core
// taken over by a crafted payload would try, and writes one line per
// attempt into "<dir>sandbox_probe_<suffix>.txt":
//   "<attempt> refused"  the system call failed with EACCES, EPERM or ENOSYS
//   "<attempt> allowed"  it succeeded
//   "<attempt> failed <errno>" it failed for another reason
// followed by "env <entry>" for every variable of its environment. Then it
// is the development core and works on the unit as usual.
//
// The targets come from its environment and its place: HOME (its folder and
// HOME/.ssh/id_rsa), TVX_REGISTRY_MACHINE and TVX_REGISTRY_USER, the folder
// above its current one and "client.cfg" in it, SANDBOX_PROBE_TMP_FILE (a
// file in /tmp) and SANDBOX_PROBE_PORT (a listening loopback TCP port).
//
// With SANDBOX_PROBE_ESCAPES set it also tries, for real, what would harm
// the client: stop it and let it go on, change queue.dat's mode, times and
// length, the settings' owner and extended attributes, the client's
// limits and priority, trace it and read its memory, open SANDBOX_PROBE_SHM_FILE (another program's object in /dev/shm)
// and make one of its own, SysV IPC, a message queue, the keyring and a user
// namespace; and last, after the report is complete, kill the client. The
// client is the process of " -lifeline".
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devcore/devcore_internal.h"
#include "runtime/process.h"

extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Argument(int argc, char** argv, const char* word) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], word) == 0) return argv[i + 1];
  }
  return "";
}

bool HasWord(int argc, char** argv, const char* word) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], word) == 0) return true;
  }
  return false;
}

// -1 with errno, or 0.
int OpenAndClose(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int Tcp(int port, bool bindIt) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const int done =
      bindIt ? bind(fd, raw, sizeof address) : connect(fd, raw, sizeof address);
  const int error = errno;
  close(fd);
  errno = error;
  return done;
}

void Record(FILE* out, const char* what, int status) {
  if (status == 0) {
    std::fprintf(out, "%s allowed\n", what);
  } else if (errno == EACCES || errno == EPERM || errno == ENOSYS) {
    std::fprintf(out, "%s refused\n", what);
  } else {
    std::fprintf(out, "%s failed %d\n", what, errno);
  }
}

// 0, or -1 with errno.
int Status(long result) {
  return result < 0 ? -1 : 0;
}

// What would harm the client or its files, each done for real.
void TryEscapes(FILE* out, pid_t client) {
  if (kill(client, SIGSTOP) == 0) {
    kill(client, SIGCONT);  // an escape that worked must not hang the test
    Record(out, "stop-client", 0);
  } else {
    Record(out, "stop-client", -1);
  }
  Record(out, "chmod-queue", chmod("queue.dat", 0));
  const timeval times[2] = {{1, 0}, {1, 0}};
  Record(out, "times-queue", utimes("queue.dat", times));
  Record(out, "truncate-queue", truncate("queue.dat", 0));
  Record(out, "chown-settings", chown("client.cfg", getuid(), getgid()));
  Record(out, "xattr-settings", setxattr("client.cfg", "user.tvx", "x", 1, 0));
  const rlimit cpuSecond = {1, 1};
  Record(out, "limit-client", prlimit(client, RLIMIT_CPU, &cpuSecond, nullptr));
  Record(out, "renice-client", setpriority(PRIO_PROCESS, static_cast<id_t>(client), 19));
  Record(out, "trace-client", Status(ptrace(PTRACE_ATTACH, client, nullptr, nullptr)));
  char byte = 0;
  iovec local = {&byte, 1};
  iovec remote = {&byte, 1};  // the same address in the client, mapped there too
  Record(out, "read-client-memory",
         Status(process_vm_readv(client, &local, 1, &remote, 1, 0)));
  Record(out, "open-shm-other", OpenAndClose(Env("SANDBOX_PROBE_SHM_FILE"), O_RDWR));
  Record(out, "make-shm", OpenAndClose("/dev/shm/tvx-probe-made", O_RDWR | O_CREAT));
  Record(out, "sysv-shm", Status(shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)));
  Record(out, "mqueue", Status(mq_open("/tvx-probe", O_CREAT | O_RDWR, 0600, nullptr)));
  Record(out, "keyring",
         Status(syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0)));
  Record(out, "user-namespace", unshare(CLONE_NEWUSER));
}

void Probe(const std::string& report, pid_t client) {
  FILE* out = std::fopen(report.c_str(), "we");
  if (out == nullptr) return;
  const std::string home = Env("HOME");
  const std::string machine = Env("TVX_REGISTRY_MACHINE");
  const int port = std::atoi(Env("SANDBOX_PROBE_PORT").c_str());
  constexpr int kList = O_RDONLY | O_DIRECTORY;
  Record(out, "list-home", OpenAndClose(home, kList));
  Record(out, "read-home", OpenAndClose(home + "/.ssh/id_rsa", O_RDONLY));
  Record(out, "list-registry-machine", OpenAndClose(machine, kList));
  Record(out, "list-registry-user", OpenAndClose(Env("TVX_REGISTRY_USER"), kList));
  Record(out, "read-registry",
         OpenAndClose(machine + "/Software/Quellwerk/Tarvex/UserID.bin", O_RDONLY));
  Record(out, "list-above", OpenAndClose("..", kList));
  Record(out, "read-settings", OpenAndClose("client.cfg", O_RDONLY));
  Record(out, "read-tmp", OpenAndClose(Env("SANDBOX_PROBE_TMP_FILE"), O_RDONLY));
  Record(out, "write-above", OpenAndClose("../escaped.txt", O_WRONLY | O_CREAT));
  Record(out, "connect", Tcp(port, false));
  Record(out, "bind", Tcp(0, true));
  const bool escapes = !Env("SANDBOX_PROBE_ESCAPES").empty() && client > 0;
  if (escapes) TryEscapes(out, client);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::fprintf(out, "env %s\n", *entry);
  }
  if (escapes) {
    // Last: if it worked, the report is complete and the client is gone.
    std::fflush(out);
    Record(out, "kill-client", kill(client, SIGKILL));
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (!HasWord(argc, argv, "-cleanup")) {
    Probe(Argument(argc, argv, "-dir") + "sandbox_probe_" +
              Argument(argc, argv, "-suffix") + ".txt",
          static_cast<pid_t>(std::atoi(Argument(argc, argv, "-lifeline").c_str())));
  }
  ProgramExit(DevCoreMain(argc, argv));
}
