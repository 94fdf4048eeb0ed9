// The development core with a probe in front, for the tests of the core's
// confinement. On a normal run (not " -cleanup") it first tries what a core
// taken over by a crafted payload would try, and writes one line per
// attempt into "<dir>sandbox_probe_<suffix>.txt":
//   "<attempt> refused"  the system call failed with EACCES or EPERM
//   "<attempt> allowed"  it succeeded
//   "<attempt> failed <errno>" it failed for another reason
// followed by "env <entry>" for every variable of its environment. Then it
// is the development core and works on the unit as usual.
//
// The targets come from its environment and its place: HOME (its folder and
// HOME/.ssh/id_rsa), TVX_REGISTRY_MACHINE and TVX_REGISTRY_USER, the folder
// above its current one and "client.cfg" in it, SANDBOX_PROBE_TMP_FILE (a
// file in /tmp) and SANDBOX_PROBE_PORT (a listening loopback TCP port).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
  } else if (errno == EACCES || errno == EPERM) {
    std::fprintf(out, "%s refused\n", what);
  } else {
    std::fprintf(out, "%s failed %d\n", what, errno);
  }
}

void Probe(const std::string& report) {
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
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::fprintf(out, "env %s\n", *entry);
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (!HasWord(argc, argv, "-cleanup")) {
    Probe(Argument(argc, argv, "-dir") + "sandbox_probe_" +
          Argument(argc, argv, "-suffix") + ".txt");
  }
  ProgramExit(DevCoreMain(argc, argv));
}
