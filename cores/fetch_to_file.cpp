#include <cstring>

#include "cores/core_download.h"
#include "cores/fetch_internal.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol.h"
#include "runtime/bytes.h"

FetchBounds CoreFetchBounds = {CORE_BUNDLE_LIMIT, 1800000};

bool IntakeBlock(BundleIntake* intake, const uint8_t* block, uint32_t count) {
  if (count > CoreFetchBounds.bundleLimit - intake->total) {
    intake->overLimit = true;
    if (LogLevelOn(3)) {
      LogPrintf("- Error: Core bundle larger than %llu bytes, download stopped\n",
                static_cast<unsigned long long>(CoreFetchBounds.bundleLimit));
    }
    return false;
  }
  if (intake->total < sizeof intake->header) {
    const uint64_t room = sizeof intake->header - intake->total;
    std::memcpy(intake->header + intake->total, block, count < room ? count : room);
  }
  uint64_t done = 0;
  if (FileWrite(intake->file, &done, block, count) != 0 || done != count) return false;
  intake->total += count;
  if (LogLevelOn(3)) {
    LogPrintf("+ %llu bytes downloaded\n",
              static_cast<unsigned long long>(intake->total));
  }
  return true;
}

bool IntakeWholeBundle(const BundleIntake& intake, const uint8_t* pending,
                       uint32_t count) {
  const uint64_t total = intake.total + count;
  uint8_t header[sizeof intake.header];
  if (total < sizeof header) return false;
  const uint64_t held = intake.total < sizeof header ? intake.total : sizeof header;
  std::memcpy(header, intake.header, held);
  if (held < sizeof header) std::memcpy(header + held, pending, sizeof header - held);
  uint32_t magic = 0;
  uint64_t dataLength = 0, signatureLength = 0;
  LoadBE32(&magic, header);
  LoadBE64(&dataLength, header + CORE_BUNDLE_DATA_LENGTH_AT);
  LoadBE64(&signatureLength, header + CORE_BUNDLE_SIGNATURE_LENGTH_AT);
  const uint64_t afterHeader = total - sizeof header;
  return magic == CORE_BUNDLE_MAGIC && dataLength <= afterHeader &&
         signatureLength <= afterHeader - dataLength;
}

int FetchToFile(const char* host, const char* path, const char* localName) {
  if (host == nullptr || path == nullptr || localName == nullptr) return -1;
  FileHandle file{};
  if (FileOpen(&file, localName, FILE_WRITE | FILE_CREATE | FILE_TRUNCATE,
               FILE_LOCK_NONE) != 0) {
    if (LogLevelOn(3)) LogPrintf("- Could not open %s for writing", localName);
    return -1;
  }
  ConnectPrompt();
  BundleIntake intake{};
  intake.file = &file;
  const int result = Settings.useSystemSettings ? FetchSystem(host, path, &intake)
                                                : FetchLibrary(host, path, &intake);
  const bool closed = FileClose(&file) == 0;
  // What came of a bundle that outgrew the limit is no use to any attempt.
  if (intake.overLimit) FileDelete(localName);
  return result == 0 && closed ? 0 : -1;
}
