#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cores/cores_internal.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "runtime/process.h"

std::atomic<bool> CoreRestartRequested{false};

namespace {

// Every optional item of a normal or clean-up line, in their fixed order.
size_t AppendOptionalItems(char (&line)[CORE_LINE_SIZE], size_t length,
                           const CoreLineInputs& in) {
  char item[48];
  if (in.cleanup) length = CoreLineAppend(line, length, " -cleanup");
  if (in.priority != 0) {
    std::snprintf(item, sizeof item, " -priority %d", in.priority);
    length = CoreLineAppend(line, length, item);
  }
  if (in.cpuUsage != CPU_USAGE_FULL) {
    std::snprintf(item, sizeof item, " -cpu %d", in.cpuUsage);
    length = CoreLineAppend(line, length, item);
  }
  if (in.noAssembly) length = CoreLineAppend(line, length, " -noassembly");
  if (in.checkpoint > 0) {
    std::snprintf(item, sizeof item, " -checkpoint %d", in.checkpoint);
    length = CoreLineAppend(line, length, item);
  }
  if (in.noTermCheck) length = CoreLineAppend(line, length, " -notermcheck");
  if (in.service) length = CoreLineAppend(line, length, " -service");
  if (in.forceAsm) length = CoreLineAppend(line, length, " -forceasm");
  if (in.forceSse) length = CoreLineAppend(line, length, " -forceSSE");
  if (in.art) length = CoreLineAppend(line, length, " -art");
  if (in.verbose) length = CoreLineAppend(line, length, " -verbose");
  std::snprintf(item, sizeof item, " -lifeline %llu",
                static_cast<unsigned long long>(in.lifeline));
  length = CoreLineAppend(line, length, item);
  std::snprintf(item, sizeof item, " -version %u", CORE_CONTRACT_VERSION);
  return CoreLineAppend(line, length, item);
}

}  // namespace

CoreLineInputs CoreLineInputsNow(bool cleanup) {
  CoreLineInputs in = {};
  in.cleanup = cleanup;
  in.priority = Settings.corePriority;
  in.cpuUsage = Settings.cpuUsage;
  in.noAssembly = !Settings.assemblyEnabled;
  in.checkpoint = Settings.checkpointMinutes;
  in.noTermCheck = CoreRestartRequested.exchange(false);
  in.service = Options.service;
  in.forceAsm = Options.forceAsm;
  in.forceSse = Options.forceSse;
  in.art = Options.art;
  in.verbose = LogLevelOn(LEVEL_CONNECT);
  in.lifeline = ProcessIdGet();
  return in;
}

size_t CoreLineAppend(char (&line)[CORE_LINE_SIZE], size_t length, const char* text) {
  const size_t room = length < CORE_LINE_LIMIT ? CORE_LINE_LIMIT - length : 0;
  const size_t take = std::min(std::strlen(text), room);
  std::memcpy(line + length, text, take);
  line[length + take] = '\0';
  return length + take;
}

size_t CoreLineBuild(char (&line)[CORE_LINE_SIZE], const char* coreFile,
                     const char* directory, const char* suffix,
                     const CoreLineInputs& in) {
  const int first = std::snprintf(line, sizeof line, "%s -dir %s -suffix %s", coreFile,
                                  directory, suffix);
  const size_t length =
      first < 0 ? 0 : std::min(static_cast<size_t>(first), sizeof line - 1);
  line[length] = '\0';
  return AppendOptionalItems(line, length, in);
}
