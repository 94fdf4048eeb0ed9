#include <cstdio>

#include "cores/bundle/bundle_format.h"
#include "cores/core_install.h"
#include "cores/core_unzip.h"
#include "integrity/bzip2_codec.h"
#include "output/log.h"
#include "runtime/bytes.h"
#include "runtime/file.h"
#include "runtime/memory.h"

namespace {

constexpr uint64_t kPortion = 0x20000;
// The decompressed core grows in steps this large, so that a core of some
// megabytes is not copied at every 4 KiB of growth.
constexpr uint64_t kOutputStep = 0x100000;

// The check the mode asks for on the open bundle (missing when it could not
// be opened), with its messages; in signature mode *signedAt receives the
// time it was signed. false when it failed.
bool CheckBundle(FileHandle* bundle, const char* bundlePath, int mode,
                 int64_t* signedAt) {
  if (mode == CORE_CHECK_NONE) return true;
  if (mode == CORE_CHECK_CHECKSUM) {
    if (VerifyOpenCoreChecksum(bundle, bundlePath) == 0) return true;
    LogAt(LEVEL_PROGRESS, "Failed to verify core checksum\n\n");
    return false;
  }
  // An unknown mode checks nothing, so it is refused as a failed check.
  TimeValue stamp{};
  if (mode == CORE_CHECK_SIGNATURE && VerifyOpenCoreSignature(bundle, &stamp) == 0) {
    *signedAt = stamp.seconds;
    return true;
  }
  LogAt(LEVEL_PROGRESS, "Failed to verify core\n");
  return false;
}

// "December 16, 2026 19:59:36 UTC"; the year is shown, since bundles of
// one core may be signed years apart.
void SigningTime(char (&text)[64], int64_t seconds) {
  CalendarTime when{};
  TimeToCalendar(&when, TimeValue{seconds, 0});
  std::snprintf(text, sizeof text, "%s %u, %lld %02u:%02u:%02u UTC",
                MonthNames[when.month], when.day + 1, static_cast<long long>(when.year),
                when.hour, when.minute, when.second);
}

// Whether a bundle signed at signedAt may replace the core: not when the
// core's signing record names a later time.
bool NotOlderThanInstalled(const char* corePath, int64_t signedAt) {
  int64_t installed = 0;
  if (CoreSignedRead(corePath, &installed) != 0 || signedAt >= installed) return true;
  if (LogLevelOn(LEVEL_PROGRESS)) {
    char offered[64], current[64];
    SigningTime(offered, signedAt);
    SigningTime(current, installed);
    LogPrintf("- Refusing core signed %s, older than the installed core (%s)\n", offered,
              current);
  }
  return false;
}

// In signature mode the stream starts behind the header and must lie within
// the L signed bytes; otherwise it starts at the front and may run to the
// end. Moves to the stream's start and sets *limit to the bytes that may be
// read; false when the header is not there.
bool FindStream(FileHandle* bundle, int mode, uint64_t* limit) {
  *limit = UINT64_MAX;
  if (bundle == nullptr || FileSeek(bundle, 0) != 0) return false;
  if (mode != CORE_CHECK_SIGNATURE) return true;
  uint8_t header[CORE_BUNDLE_HEADER_SIZE];
  uint64_t done = 0;
  if (FileRead(header, &done, bundle, sizeof header) != 0 || done != sizeof header) {
    return false;
  }
  LoadBE64(limit, header + CORE_BUNDLE_DATA_LENGTH_AT);
  return true;
}

// Feeds the stream to the decompressor, at most limit bytes, until the file
// ends. false after the message when a step failed.
bool Decompress(RkBuffer* core, RkCodecStream* stream, FileHandle* bundle, uint64_t limit,
                uint8_t* portion) {
  for (uint64_t left = limit; left > 0;) {
    uint64_t done = 0;
    if (FileRead(portion, &done, bundle, left < kPortion ? left : kPortion) != 0 ||
        done == 0) {
      break;
    }
    if (RkDecompress(core, stream, portion, done) != 0) {
      LogAt(LEVEL_PROGRESS, "UnzipCore: Couldn't RkDecompress\n");
      return false;
    }
    left -= done;
  }
  return true;
}

// The whole stream into core. false after the message.
bool DecompressAll(RkBuffer* core, FileHandle* bundle, uint64_t limit) {
  auto* portion = static_cast<uint8_t*>(MemAlloc(kPortion, MEM_NORMAL));
  RkCodecStream stream{};
  if (portion == nullptr ||
      RkBufferInit(core, kOutputStep, RK_BUFFER_KIND, kOutputStep, nullptr, 0) != 0 ||
      RkDecompressInit(core, &stream, &RkCodecBzip2, 0, nullptr) != 0) {
    MemFree(portion);
    LogAt(LEVEL_PROGRESS, "UnzipCore: Couldn't RkDecompressInit\n");
    return false;
  }
  const bool fed = Decompress(core, &stream, bundle, limit, portion);
  MemFree(portion);
  if (!fed) {
    RkDecompressEnd(core, &stream);
    return false;
  }
  if (RkDecompressEnd(core, &stream) != 0) {
    LogAt(LEVEL_PROGRESS, "UnzipCore: Couldn't RkDecompressEnd\n");
    return false;
  }
  return true;
}

// Steps 3 to 9 on the bundle that passed its check: the whole stream into
// memory, then into place as the core.
int Unpack(FileHandle* bundle, const char* bundlePath, const char* corePath, int mode,
           const int64_t* signedAt) {
  uint64_t limit = 0;
  if (!FindStream(bundle, mode, &limit)) {
    LogAt(LEVEL_PROGRESS, "- Couldn't open file %s \n", bundlePath);
    return -1;
  }
  FileReplace install{};
  if (CoreInstallBegin(&install, corePath) != 0) return -1;
  RkBuffer core{};
  int result = -1;
  if (!DecompressAll(&core, bundle, limit)) {
    FileReplaceAbort(&install);
  } else if (CoreInstallFinish(&install, corePath, &core, signedAt) == 0) {
    LogAt(LEVEL_PROGRESS, "Decompressed %s (%llu bytes) successfully\n", corePath,
          static_cast<unsigned long long>(RkBufferLength(&core)));
    result = 0;
  }
  RkBufferFree(&core);
  return result;
}

}  // namespace

int UnzipCore(const char* bundlePath, const char* corePath, int mode) {
  if (bundlePath == nullptr || corePath == nullptr) return -1;
  LogAt(LEVEL_PROGRESS, "Verifying core %s...\n", bundlePath);
  // One open file serves the check and the unpacking, so that what is
  // unpacked is what was checked, whatever happens to the name meanwhile.
  FileHandle opened{};
  FileHandle* bundle =
      FileOpen(&opened, bundlePath, FILE_READ, FILE_LOCK_SHARED) == 0 ? &opened : nullptr;
  int64_t signedAt = 0;
  const bool signedBundle = mode == CORE_CHECK_SIGNATURE;
  int result = -1;
  if (CheckBundle(bundle, bundlePath, mode, &signedAt) &&
      (!signedBundle || NotOlderThanInstalled(corePath, signedAt))) {
    if (mode != CORE_CHECK_NONE) LogAt(LEVEL_PROGRESS, "\n");
    LogAt(LEVEL_PROGRESS, "Trying to unzip core %s\n", corePath);
    result =
        Unpack(bundle, bundlePath, corePath, mode, signedBundle ? &signedAt : nullptr);
  }
  if (bundle != nullptr) FileClose(bundle);
  return result;
}
