#include <sys/stat.h>
#include <unistd.h>

#include "cores/bundle/bundle_format.h"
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

// The check the mode asks for, with its messages. false when it failed.
bool CheckBundle(const char* bundlePath, int mode) {
  if (mode == CORE_CHECK_NONE) return true;
  if (mode == CORE_CHECK_CHECKSUM) {
    if (VerifyCoreChecksum(bundlePath) == 0) return true;
    if (LogLevelOn(3)) LogPrintf("Failed to verify core checksum\n\n");
    return false;
  }
  // An unknown mode checks nothing, so it is refused as a failed check.
  if (mode == CORE_CHECK_SIGNATURE && VerifyCoreSignature(bundlePath) == 0) return true;
  if (LogLevelOn(3)) LogPrintf("Failed to verify core\n");
  return false;
}

// In signature mode the stream starts behind the header and must lie within
// the L signed bytes; otherwise it starts at the front and may run to the
// end. Sets *limit to the bytes that may be read; false when the header is
// not there.
bool FindStream(FileHandle* bundle, int mode, uint64_t* limit) {
  *limit = UINT64_MAX;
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
      if (LogLevelOn(3)) LogPrintf("UnzipCore: Couldn't RkDecompress\n");
      return false;
    }
    left -= done;
  }
  return true;
}

// Writes the decompressed core out through portion (kPortion bytes).
bool WriteCore(FileHandle* coreFile, RkBuffer* core, uint8_t* portion) {
  while (RkBufferLength(core) > 0) {
    const uint64_t count = RkBufferTake(portion, kPortion, core);
    uint64_t done = 0;
    if (FileWrite(coreFile, &done, portion, count) != 0 || done != count) {
      if (LogLevelOn(3)) {
        LogPrintf("Error writing %llu bytes to output file\n",
                  static_cast<unsigned long long>(count));
      }
      return false;
    }
  }
  return true;
}

// Owner may execute: a core replaced over an older file keeps that file's
// mode, which may lack it.
bool MakeExecutable(FileHandle* coreFile, const char* corePath) {
  const int descriptor = static_cast<int>(coreFile->descriptor);
  struct stat facts {};
  if (fstat(descriptor, &facts) == 0 &&
      fchmod(descriptor, facts.st_mode | S_IXUSR) == 0) {
    return true;
  }
  if (LogLevelOn(3)) LogPrintf("- Couldn't make %s executable\n", corePath);
  return false;
}

// A core that could not be written whole or made executable is cut back to
// empty, so that it counts as missing rather than being started.
void EmptyCore(FileHandle* coreFile, const char* corePath) {
  if (ftruncate(static_cast<int>(coreFile->descriptor), 0) != 0 && LogLevelOn(3)) {
    LogPrintf("- Couldn't empty %s\n", corePath);
  }
}

// The whole stream into core, through portion. false after the message.
bool DecompressAll(RkBuffer* core, FileHandle* bundle, uint64_t limit, uint8_t* portion) {
  RkCodecStream stream{};
  if (portion == nullptr ||
      RkBufferInit(core, kOutputStep, RK_BUFFER_KIND, kOutputStep, nullptr, 0) != 0 ||
      RkDecompressInit(core, &stream, &RkCodecBzip2, 0, nullptr) != 0) {
    if (LogLevelOn(3)) LogPrintf("UnzipCore: Couldn't RkDecompressInit\n");
    return false;
  }
  if (!Decompress(core, &stream, bundle, limit, portion)) {
    RkDecompressEnd(core, &stream);
    return false;
  }
  if (RkDecompressEnd(core, &stream) != 0) {
    if (LogLevelOn(3)) LogPrintf("UnzipCore: Couldn't RkDecompressEnd\n");
    return false;
  }
  return true;
}

// Steps 5 to 8: the whole stream into memory, then into the open core file.
int Unpack(FileHandle* bundle, FileHandle* coreFile, const char* corePath,
           uint64_t limit) {
  auto* portion = static_cast<uint8_t*>(MemAlloc(kPortion, MEM_NORMAL));
  RkBuffer core{};
  bool unpacked = DecompressAll(&core, bundle, limit, portion);
  const uint64_t size = RkBufferLength(&core);
  if (unpacked) {
    unpacked = WriteCore(coreFile, &core, portion) && MakeExecutable(coreFile, corePath);
    if (!unpacked) EmptyCore(coreFile, corePath);
  }
  RkBufferFree(&core);
  MemFree(portion);
  if (!unpacked) return -1;
  if (LogLevelOn(3)) {
    LogPrintf("Decompressed %s (%llu bytes) successfully\n", corePath,
              static_cast<unsigned long long>(size));
  }
  return 0;
}

}  // namespace

int UnzipCore(const char* bundlePath, const char* corePath, int mode) {
  if (bundlePath == nullptr || corePath == nullptr) return -1;
  if (LogLevelOn(3)) LogPrintf("Verifying core %s...\n", bundlePath);
  if (!CheckBundle(bundlePath, mode)) return -1;
  if (mode != CORE_CHECK_NONE && LogLevelOn(3)) LogPrintf("\n");
  if (LogLevelOn(3)) LogPrintf("Trying to unzip core %s\n", corePath);

  FileHandle bundle{};
  uint64_t limit = 0;
  if (FileOpen(&bundle, bundlePath, FILE_READ, FILE_LOCK_NONE) != 0 ||
      !FindStream(&bundle, mode, &limit)) {
    if (bundle.open != 0) FileClose(&bundle);
    if (LogLevelOn(3)) LogPrintf("- Couldn't open file %s \n", bundlePath);
    return -1;
  }
  FileHandle coreFile{};
  if (FileOpen(&coreFile, corePath, FILE_WRITE | FILE_CREATE | FILE_TRUNCATE,
               FILE_LOCK_NONE) != 0) {
    if (LogLevelOn(3)) LogPrintf("- Couldn't open file %s \n", corePath);
    FileClose(&bundle);
    return -1;
  }
  const int result = Unpack(&bundle, &coreFile, corePath, limit);
  FileClose(&coreFile);
  FileClose(&bundle);
  return result;
}
