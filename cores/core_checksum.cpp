/*
 * Computes a keyed digest over a byte range of a file and checks core files against one stored
 * after their data. The digest is the RkHashSHA1 hash of the build's lead constant as eight
 * big-endian bytes, then the file bytes, then the trail constant the same way. ChecksumFile opens
 * a path, seeks to an offset and hashes a count of bytes. VerifyCoreChecksum hashes a core file up
 * to its trailer and compares the result with the bytes that follow. Both go through
 * ChecksumOpenFile, which hashes from the file's current position, so the file must be positioned
 * before it is called. Each failure returns -1, and most also log a message at verbose level.
 */
#include <array>
#include <cstring>

#include "cores/core_unzip.h"
#include "output/log.h"
#include "runtime/bytes.h"
#include "runtime/file.h"
#include "runtime/memory.h"

#if !defined(TVX_CHECKSUM_LEAD) || !defined(TVX_CHECKSUM_TRAIL)
#error "The build sets the checksum constants (cores/trusted_key.cmake)"
#endif

namespace {

constexpr uint64_t kPortion = 0x20000;

// The constants as the bytes the digest takes in: big-endian.
std::array<uint8_t, 8> BigEndian(uint64_t value) {
  std::array<uint8_t, 8> bytes;
  StoreBE64(bytes.data(), value);
  return bytes;
}

// Feeds the count bytes from the open file's position; false after the
// message when one cannot be had.
bool FeedFile(RkHash* hash, FileHandle* file, uint64_t count) {
  auto* portion = static_cast<uint8_t*>(MemAlloc(kPortion, MEM_NORMAL));
  if (portion == nullptr) {
    LogAt(LEVEL_VERBOSE, "- Checksum Memory allocation error\n");
    return false;
  }
  bool fed = true;
  // A read that fails or returns nothing counts as a premature end. For example, 300 bytes from
  // offset 900 of a 1000-byte file first gets 100 bytes, leaving 200, and the next read gets none,
  // so it logs bytestodo = 200.
  for (uint64_t left = count; left > 0 && fed;) {
    uint64_t done = 0;
    if (FileRead(portion, &done, file, left < kPortion ? left : kPortion) != 0 ||
        done == 0) {
      LogAt(LEVEL_VERBOSE, "Premature end of file when checksumming (bytestodo = %llu)\n",
            static_cast<unsigned long long>(left));
      fed = false;
    } else if (RkHashUpdate(hash, portion, done) != 0) {
      LogAt(LEVEL_VERBOSE, "Hash failed\n");
      fed = false;
    } else {
      left -= done;
    }
  }
  MemFree(portion);
  return fed;
}

int ChecksumOpenFile(RkDigest* digest, FileHandle* file, const char* path,
                     uint64_t count) {
  RkHash hash{};
  if (RkHashBegin(&hash, RkHashSHA1) != 0) {
    LogAt(LEVEL_VERBOSE, "- Hashbegin failed on file %.256s\n", path);
    return -1;
  }
  const std::array<uint8_t, 8> lead = BigEndian(TVX_CHECKSUM_LEAD);
  const std::array<uint8_t, 8> trail = BigEndian(TVX_CHECKSUM_TRAIL);
  // The && chain stops at the first failure, so the file is not read once the lead fails to go in.
  const bool fed = RkHashUpdate(&hash, lead.data(), lead.size()) == 0 &&
                   FeedFile(&hash, file, count) &&
                   RkHashUpdate(&hash, trail.data(), trail.size()) == 0;
  // The hash is ended even after a failed feed, but the result still fails then.
  const int ended = RkHashEnd(digest, &hash);
  return fed && ended == 0 ? 0 : -1;
}

}  // namespace

int ChecksumFile(RkDigest* digest, const char* path, uint64_t offset, uint64_t* count) {
  if (digest == nullptr || path == nullptr || count == nullptr) return -1;
  // A zero count means the file's whole size from FileStat, and that size is written back through
  // count.
  if (*count == 0) {
    FileInfo info{};
    if (FileStat(&info, path) != 0) {
      LogAt(LEVEL_VERBOSE, "- Couldn't get info for file %.256s\n", path);
      return -1;
    }
    *count = static_cast<uint64_t>(info.size);
  }
  FileHandle file{};
  if (FileOpen(&file, path, FILE_READ, FILE_LOCK_NONE) != 0 ||
      (offset != 0 && FileSeek(&file, offset) != 0)) {
    // A seek failure leaves the file open, so the handle's open flag decides whether it is closed.
    if (file.open != 0) FileClose(&file);
    LogAt(LEVEL_VERBOSE, "- Couldn't open file %.256s for checksum\n", path);
    return -1;
  }
  const int result = ChecksumOpenFile(digest, &file, path, *count);
  FileClose(&file);
  return result;
}

int VerifyOpenCoreChecksum(FileHandle* file, const char* path) {
  uint64_t size = 0;
  // A file no longer than the trailer has nothing to check; its size less
  // the trailer would also read as "the whole file" or wrap around.
  if (file == nullptr || FileSize(&size, file) != 0 ||
      size <= CORE_CHECKSUM_TRAILER_SIZE) {
    LogAt(LEVEL_CONNECT, "- Couldn't get size info for core file: %.256s\n", path);
    return -1;
  }
  // The trailer is excluded from the hashed range, so a file of 5000 data bytes plus the trailer
  // gives a count of 5000.
  const uint64_t count = size - CORE_CHECKSUM_TRAILER_SIZE;
  RkDigest digest{};
  // The caller's handle may be at any position, so it is rewound before hashing.
  if (FileSeek(file, 0) != 0 || ChecksumOpenFile(&digest, file, path, count) != 0) {
    return -1;
  }
  // Hashing leaves the position just past the data, so this read takes the stored digest that
  // starts the trailer. Any trailer bytes after it are never read.
  uint8_t stored[sizeof digest.bytes];
  uint64_t done = 0;
  const bool read =
      FileRead(stored, &done, file, sizeof stored) == 0 && done == sizeof stored;
  return read && std::memcmp(stored, digest.bytes, sizeof stored) == 0 ? 0 : -1;
}

int VerifyCoreChecksum(const char* path) {
  FileHandle file{};
  const bool opened =
      path != nullptr && FileOpen(&file, path, FILE_READ, FILE_LOCK_NONE) == 0;
  // A file that failed to open is passed as a null handle, so missing files give the same size
  // message. A null path becomes an empty string so that the message still has text to print.
  const int result =
      VerifyOpenCoreChecksum(opened ? &file : nullptr, path != nullptr ? path : "");
  if (opened) FileClose(&file);
  return result;
}
