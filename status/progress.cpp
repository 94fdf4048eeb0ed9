/*
 * Reads the progress record that a core keeps for the unit at a queue position, and decodes the
 * unit name, the step counts and the percent from fixed offsets in it.
 */
#include <cstdio>
#include <cstring>

#include "cores/cores.h"
#include "status/status_internal.h"

StatusProgress ReadProgress(int workFd, uint32_t position) {
  StatusProgress progress = {};
  char suffix[16];
  char name[64];
  // The name is built in two steps: the position becomes a suffix, which fills the progress-name
  // format after an empty first part, so position 4 reads the tests' work/wuinfo_04.dat.
  std::snprintf(suffix, sizeof suffix, UNIT_SUFFIX_FORMAT, position);
  std::snprintf(name, sizeof name, UNIT_PROGRESS_FORMAT, "", suffix);
  std::string record;
  uint64_t size = 0;
  // Like the client, only a whole record counts: a shorter one is a core
  // still writing it.
  if (ReadFolderFile(workFd, name, PROGRESS_RECORD_SIZE, false, &record, &size) != 0 ||
      record.size() != PROGRESS_RECORD_SIZE) {
    return progress;
  }
  const char* unit = record.data() + PROGRESS_NAME;
  progress.present = true;
  // strnlen keeps the name inside its field when the core filled that field without a NUL.
  progress.unitName.assign(unit, strnlen(unit, PROGRESS_NAME_SIZE));
  progress.total = LoadLE32(record.data() + PROGRESS_TOTAL_STEPS);
  progress.done = LoadLE32(record.data() + PROGRESS_STEPS_DONE);
  progress.percent = ProgressPercent(progress.total, progress.done);
  return progress;
}
