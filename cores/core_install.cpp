#include "cores/core_install.h"

#include <sys/stat.h>

#include <cstdio>

#include "output/log.h"

namespace {

constexpr uint64_t kPortion = 0x20000;
constexpr uint32_t kNewCoreMode = 0700;
constexpr uint32_t kRecordMode = 0600;
// "-9223372036854775808\n" and its zero.
constexpr size_t kRecordRoom = 24;

// "<core>.signed"; false when the name does not fit a path.
bool RecordPath(char (&record)[256], const char* corePath) {
  const int length =
      std::snprintf(record, sizeof record, "%s%s", corePath, CORE_SIGNED_SUFFIX);
  return length > 0 && static_cast<size_t>(length) < sizeof record;
}

// The core's bytes in portions of at most kPortion.
bool WriteCore(FileHandle* file, RkBuffer* core) {
  const uint8_t* bytes = RkBufferData(core);
  const uint64_t size = RkBufferLength(core);
  for (uint64_t at = 0; at < size;) {
    const uint64_t count = size - at < kPortion ? size - at : kPortion;
    uint64_t done = 0;
    if (FileWrite(file, &done, bytes + at, count) != 0 || done != count) {
      LogAt(LEVEL_PROGRESS, "Error writing %llu bytes to output file\n",
            static_cast<unsigned long long>(count));
      return false;
    }
    at += count;
  }
  return true;
}

// Owner may execute: a core replaced over an older file keeps that file's
// mode, which may lack it.
bool MakeExecutable(FileHandle* file, const char* corePath) {
  const int descriptor = static_cast<int>(file->descriptor);
  struct stat facts {};
  if (fstat(descriptor, &facts) == 0 &&
      fchmod(descriptor, facts.st_mode | S_IXUSR) == 0) {
    return true;
  }
  LogAt(LEVEL_PROGRESS, "- Couldn't make %s executable\n", corePath);
  return false;
}

int RecordSigned(const char* corePath, int64_t signedAt) {
  char record[256];
  char text[kRecordRoom];
  const int length =
      std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(signedAt));
  FileReplace replace{};
  if (!RecordPath(record, corePath) ||
      FileReplaceBegin(&replace, record, kRecordMode) != 0) {
    return -1;
  }
  uint64_t done = 0;
  if (FileWrite(&replace.file, &done, text, static_cast<uint64_t>(length)) != 0) {
    FileReplaceAbort(&replace);
    return -1;
  }
  return FileReplaceCommit(&replace, static_cast<uint64_t>(length));
}

}  // namespace

int CoreInstallBegin(FileReplace* install, const char* corePath) {
  if (FileReplaceBegin(install, corePath, kNewCoreMode) == 0) return 0;
  LogAt(LEVEL_PROGRESS, "- Couldn't open file %s \n", corePath);
  return -1;
}

int CoreInstallFinish(FileReplace* install, const char* corePath, RkBuffer* core,
                      const int64_t* signedAt) {
  if (!WriteCore(&install->file, core) || !MakeExecutable(&install->file, corePath)) {
    FileReplaceAbort(install);
    return -1;
  }
  // The record first: a crash between the two leaves the old core with the
  // new core's time, which only refuses more, never less.
  if (signedAt != nullptr && RecordSigned(corePath, *signedAt) != 0) {
    LogAt(LEVEL_PROGRESS, "- Couldn't record when %s was signed\n", corePath);
    FileReplaceAbort(install);
    return -1;
  }
  if (FileReplaceCommit(install, RkBufferLength(core)) != 0) {
    LogAt(LEVEL_PROGRESS, "- Couldn't put %s in place\n", corePath);
    return -1;
  }
  return 0;
}

int CoreSignedRead(const char* corePath, int64_t* signedAt) {
  char record[256];
  FileHandle file{};
  if (corePath == nullptr || signedAt == nullptr || !RecordPath(record, corePath) ||
      FileOpen(&file, record, FILE_READ, FILE_LOCK_SHARED) != 0) {
    return -1;
  }
  char text[kRecordRoom + 1] = {};
  uint64_t done = 0;
  const int read = FileRead(text, &done, &file, kRecordRoom);
  FileClose(&file);
  // Exactly an optional minus, 1 to 19 digits and a line feed, within the
  // range of a signed 64-bit number.
  const bool negative = text[0] == '-';
  const size_t first = negative ? 1 : 0;
  size_t at = first;
  uint64_t magnitude = 0;
  for (; text[at] >= '0' && text[at] <= '9' && at - first < 19; ++at) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[at] - '0');
  }
  const uint64_t most = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (read != 0 || at == first || text[at] != '\n' || done != at + 1 ||
      magnitude > most) {
    return -1;
  }
  *signedAt =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return 0;
}
