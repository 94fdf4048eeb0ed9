#include "cores/bundle/bundle_check.h"

#include <cstring>

#include "cores/bundle/bundle_format.h"
#include "integrity/hash.h"
#include "integrity/rsa.h"
#include "runtime/bytes.h"
#include "runtime/file.h"
#include "runtime/memory.h"

namespace {

constexpr uint64_t kHashPortion = 4096;

// Reads until count bytes are in or the file ends or fails; true when all
// count bytes came.
bool ReadFully(FileHandle* file, uint8_t* into, uint64_t count) {
  while (count > 0) {
    uint64_t done = 0;
    if (FileRead(into, &done, file, count) != 0 || done == 0) return false;
    into += done;
    count -= done;
  }
  return true;
}

// The combined digest of the next length bytes, in 4 KiB portions; a file
// that ends early yields the digest of what was there, which then fails to
// match.
bool HashData(FileHandle* file, uint64_t length, RkDigest* digest) {
  RkHash hash{};
  if (RkHashBegin(&hash, RkHashMD5SHA1) != 0) return false;
  uint8_t portion[kHashPortion];
  for (uint64_t left = length; left > 0;) {
    uint64_t done = 0;
    const uint64_t want = left < kHashPortion ? left : kHashPortion;
    if (FileRead(portion, &done, file, want) != 0 || done == 0) break;
    if (RkHashUpdate(&hash, portion, done) != 0) {
      RkHashEnd(digest, &hash);
      return false;
    }
    left -= done;
  }
  return RkHashEnd(digest, &hash) == 0;
}

// Whether the L data bytes and the S-byte signature block both lie within
// the file behind the header. A header naming more than the file holds is
// refused before anything is read or allocated for it.
bool LengthsFit(FileHandle* file, uint64_t dataLength, uint64_t signatureLength) {
  uint64_t fileSize = 0;
  if (FileSize(&fileSize, file) != 0 || fileSize < CORE_BUNDLE_HEADER_SIZE) return false;
  const uint64_t afterHeader = fileSize - CORE_BUNDLE_HEADER_SIZE;
  return dataLength <= afterHeader && signatureLength <= afterHeader - dataLength;
}

// Reads the S-byte signature block that follows the data and loads it.
BundleCheckOutcome LoadSignatureBlock(FileHandle* file, uint64_t signatureLength,
                                      RkSignature* signature) {
  auto* bytes = static_cast<uint8_t*>(MemAlloc(signatureLength, MEM_NORMAL));
  if (bytes == nullptr && signatureLength != 0) return BUNDLE_NO_MEMORY;
  BundleCheckOutcome outcome = BUNDLE_VALID;
  uint64_t consumed = 0;
  if (!ReadFully(file, bytes, signatureLength)) {
    outcome = BUNDLE_SHORT_SIGNATURE;
  } else if (bytes == nullptr ||
             RkLoadSignature(signature, &consumed, bytes, signatureLength) != 0) {
    outcome = BUNDLE_BAD_SIGNATURE;
  }
  MemFree(bytes);
  return outcome;
}

BundleCheckOutcome CheckOpenBundle(FileHandle* file, const uint8_t* keyBlob,
                                   uint64_t keyLength, BundleCheckReport* report) {
  uint8_t header[CORE_BUNDLE_HEADER_SIZE];
  if (!ReadFully(file, header, sizeof header)) return BUNDLE_SHORT_HEADER;
  uint32_t magic = 0;
  LoadBE32(&magic, header);
  if (magic != CORE_BUNDLE_MAGIC) return BUNDLE_BAD_MAGIC;
  LoadBE64(&report->dataLength, header + CORE_BUNDLE_DATA_LENGTH_AT);
  LoadBE64(&report->signatureLength, header + CORE_BUNDLE_SIGNATURE_LENGTH_AT);
  // Read as they stand, such lengths would end in the same place: the data
  // read stops at the end of the file and the signature block comes short.
  if (!LengthsFit(file, report->dataLength, report->signatureLength)) {
    return BUNDLE_SHORT_SIGNATURE;
  }

  RkDigest dataDigest{};
  if (!HashData(file, report->dataLength, &dataDigest)) return BUNDLE_HASH_FAILED;
  RkSignature signature{};
  BundleCheckOutcome outcome =
      LoadSignatureBlock(file, report->signatureLength, &signature);
  if (outcome != BUNDLE_VALID) return outcome;
  report->keyId = signature.keyId;

  RkRSAKey key{};
  uint64_t consumed = 0;
  RkDigest signedDigest{};
  uint8_t kind = 0, flag = 0;
  if (RkLoadKey(&key, &consumed, keyBlob, keyLength, nullptr) != 0) {
    outcome = BUNDLE_BAD_KEY;
  } else if (RkVerifySignature(&signedDigest, &report->stamp, &kind, &flag, &signature,
                               &key) != 0) {
    outcome = BUNDLE_UNDECODABLE;
  } else if (std::memcmp(signedDigest.bytes, dataDigest.bytes, sizeof dataDigest.bytes) !=
                 0 ||
             kind != CORE_BUNDLE_KIND || flag != CORE_BUNDLE_FLAG) {
    outcome = BUNDLE_NOT_VALID;
  }
  RkFreeKey(&key);
  RkFreeSignature(&signature);
  return outcome;
}

}  // namespace

BundleCheckOutcome CheckOpenCoreBundle(FileHandle* file, const uint8_t* keyBlob,
                                       uint64_t keyLength, BundleCheckReport* report) {
  BundleCheckReport ignored{};
  if (report == nullptr) report = &ignored;
  *report = BundleCheckReport{};
  if (file == nullptr || FileSeek(file, 0) != 0) return BUNDLE_OPEN_FAILED;
  return CheckOpenBundle(file, keyBlob, keyLength, report);
}

BundleCheckOutcome CheckCoreBundle(const char* path, const uint8_t* keyBlob,
                                   uint64_t keyLength, BundleCheckReport* report) {
  if (report != nullptr) *report = BundleCheckReport{};
  FileHandle file{};
  if (path == nullptr || FileOpen(&file, path, FILE_READ, FILE_LOCK_SHARED) != 0) {
    return BUNDLE_OPEN_FAILED;
  }
  const BundleCheckOutcome outcome =
      CheckOpenCoreBundle(&file, keyBlob, keyLength, report);
  FileClose(&file);
  return outcome;
}

const char* BundleCheckMessage(BundleCheckOutcome outcome) {
  switch (outcome) {
    case BUNDLE_VALID:
      return "Signature is VALID\n";
    case BUNDLE_OPEN_FAILED:
      return "Error opening compressed core file\n";
    case BUNDLE_SHORT_HEADER:
      return "Could not read compressed core for verification.\n";
    case BUNDLE_BAD_MAGIC:
      return "Bad file format for downloaded core bundle.\n";
    case BUNDLE_HASH_FAILED:
      return "Hash error whilst verifying compressed core.\n";
    case BUNDLE_NO_MEMORY:
      return "Memory problems.\n";
    case BUNDLE_SHORT_SIGNATURE:
      return "Error reading signature from downloaded core file.\n";
    case BUNDLE_BAD_SIGNATURE:
      return "Invalid signature in downloaded core file.\n";
    case BUNDLE_BAD_KEY:
      return "Fatal: Could not load public key.\n";
    case BUNDLE_UNDECODABLE:
      return "Unable to decode signature from downloaded core file.\n";
    case BUNDLE_NOT_VALID:
      break;
  }
  return "Signature is _NOT_ valid on given file.\n";
}
