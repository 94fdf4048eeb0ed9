// Runs one instance check in a process of its own, as start-up or shutdown
// would: instance_check_testprog check|check-own|remove <machine id>.
// "check-own" first writes this process's own ID into the marker. Prints
// "done" when the check lets the process go on.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/instance_check.h"
#include "output/log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const uint32_t machineId = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  LogConsoleEcho(true);
  if (mode == "check-own") {
    const char* temp = std::getenv("TEMP");
    const std::string path = std::string(temp) + "/tvx/f" + argv[2];
    FILE* marker = std::fopen(path.c_str(), "w");
    if (marker == nullptr) return 2;
    std::fprintf(marker, "%d\n/elsewhere\n", static_cast<int>(getpid()));
    std::fclose(marker);
  }
  InstanceCheckFor(mode == "remove" ? INSTANCE_REMOVE : INSTANCE_CHECK, machineId);
  std::printf("done\n");
  return 0;
}
