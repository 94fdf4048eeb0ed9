/*
 * Downloads a core bundle into a local file under the bounds in CoreFetchBounds. FetchToFile
 * checks the day's transfer allowance, opens the file and hands a BundleIntake to the transport in
 * use. The transport feeds the intake blocks, asks it whether a body without a stated end is
 * whole, and asks it for the deadline. The intake counts the bytes, keeps the bundle's header and
 * refuses any block past the size limit; the file of a refused download is deleted.
 */
#include <algorithm>
#include <cstring>

#include "cores/core_download.h"
#include "cores/fetch_internal.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/network_limits.h"
#include "protocol/protocol.h"
#include "runtime/bytes.h"

FetchBounds CoreFetchBounds = {CORE_BUNDLE_LIMIT, CORE_STALL_LIMIT_MS,
                               CORE_DEADLINE_GRACE_MS, CORE_FLOOR_RATE};

void CoreDownloadWaitsShorten(uint32_t divisor) {
  // A divisor of 0 counts as 1. With 10, the stall and grace waits shrink to a tenth and the floor
  // rate grows tenfold, so each byte earns a tenth of the time.
  if (divisor == 0) divisor = 1;
  CoreFetchBounds.stallMs = CORE_STALL_LIMIT_MS / divisor;
  CoreFetchBounds.graceMs = CORE_DEADLINE_GRACE_MS / divisor;
  CoreFetchBounds.floorRate = CORE_FLOOR_RATE * divisor;
}

static_assert(CORE_TRANSFER_BLOCK == DOWNLOAD_BLOCK, "the transports read the blocks");

DownloadSink::Take BundleIntake::Block(const uint8_t* block, uint32_t count) {
  // Compared as a difference so that total_ + count cannot overflow. total_ never passes the
  // limit, so the subtraction cannot wrap.
  if (count > CoreFetchBounds.bundleLimit - total_) {
    overLimit_ = true;
    LogAt(LEVEL_PROGRESS,
          "- Error: Core bundle larger than %llu bytes, download stopped\n",
          static_cast<unsigned long long>(CoreFetchBounds.bundleLimit));
    return Take::kRefused;
  }
  // Only the first bytes of the bundle fill the header copy; a block that starts inside it copies
  // just the room left.
  if (total_ < sizeof header_) {
    const uint64_t room = sizeof header_ - total_;
    std::memcpy(header_ + total_, block, count < room ? count : room);
  }
  uint64_t done = 0;
  if (FileWrite(file_, &done, block, count) != 0 || done != count) {
    return Take::kWriteFailed;
  }
  total_ += count;
  LogAt(LEVEL_PROGRESS, "+ %llu bytes downloaded\n",
        static_cast<unsigned long long>(total_));
  return Take::kTaken;
}

std::chrono::steady_clock::time_point BundleIntake::Deadline() const {
  // A download cap below the floor rate would have the client cut its own
  // capped download as too slow: the floor is then half the cap, which a
  // download that keeps anywhere near its cap stays above.
  const uint64_t cap = DownloadCap.rate.load(std::memory_order_relaxed);
  // With a 4,000 byte/s cap the floor is 2,000, unless the configured floor is lower. A cap of 1
  // still gives a floor of 1, never 0, so the division below stays defined.
  const uint64_t floorRate =
      cap != 0 ? std::clamp<uint64_t>(cap / 2, 1, CoreFetchBounds.floorRate)
               : CoreFetchBounds.floorRate;
  const uint64_t earnedMs = total_ * 1000 / floorRate;
  return start_ + std::chrono::milliseconds(CoreFetchBounds.graceMs) +
         std::chrono::milliseconds(earnedMs);
}

bool BundleIntake::Whole(const uint8_t* pending, uint32_t count) const {
  const uint64_t total = total_ + count;
  uint8_t header[sizeof header_];
  if (total < sizeof header) return false;
  // The header is put together from the kept bytes and, when they fall short, from the start of
  // the pending block.
  const uint64_t held = total_ < sizeof header ? total_ : sizeof header;
  std::memcpy(header, header_, held);
  if (held < sizeof header) std::memcpy(header + held, pending, sizeof header - held);
  const uint32_t magic = LoadBE32(header);
  const uint64_t dataLength = LoadBE64(header + CORE_BUNDLE_DATA_LENGTH_AT);
  const uint64_t signatureLength = LoadBE64(header + CORE_BUNDLE_SIGNATURE_LENGTH_AT);
  const uint64_t afterHeader = total - sizeof header;
  // dataLength is checked first, so afterHeader - dataLength cannot wrap.
  return magic == CORE_BUNDLE_MAGIC && dataLength <= afterHeader &&
         signatureLength <= afterHeader - dataLength;
}

int FetchToFile(const char* host, const char* path, const char* localName) {
  if (host == nullptr || path == nullptr || localName == nullptr) return -1;
  const NetworkDayTransfer transfer(nullptr);
  if (!transfer.allowed()) return -1;
  FileHandle file{};
  if (FileOpen(&file, localName, FILE_WRITE | FILE_CREATE | FILE_TRUNCATE,
               FILE_LOCK_NONE) != 0) {
    LogAt(LEVEL_PROGRESS, "- Could not open %s for writing", localName);
    return -1;
  }
  ConnectPrompt();
  BundleIntake intake(&file);
  const int result =
      TransportInUse().download(host, path, CoreFetchBounds.stallMs, &intake);
  if (result != 0 && intake.Overdue()) {
    LogAt(
        LEVEL_PROGRESS,
        "- Error: Core download too slow (%llu bytes in %lld s), stopped\n",
        static_cast<unsigned long long>(intake.total()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(intake.elapsed()).count()));
  }
  const bool closed = FileClose(&file) == 0;
  // What came of a bundle that outgrew the limit is no use to any attempt.
  if (intake.overLimit()) FileDelete(localName);
  // Success needs both the transfer and the close. The file is left in place after any failure but
  // the size limit.
  return result == 0 && closed ? 0 : -1;
}
