// Checking a core bundle against a trusted public key blob, step by step as
// the client does before it unpacks a downloaded core; the bundle tool's
// "verify" runs the same function, so what it accepts the client accepts.
//
// Each way the check can end has its outcome code and the client's own text
// for it (BundleCheckMessage); the caller prints or logs that text once.
// Nothing here logs.
#pragma once

#include <cstdint>

#include "runtime/file.h"
#include "runtime/time.h"

enum BundleCheckOutcome : int {
  BUNDLE_VALID = 0,
  BUNDLE_OPEN_FAILED,      // the bundle cannot be opened
  BUNDLE_SHORT_HEADER,     // fewer than 512 bytes
  BUNDLE_BAD_MAGIC,        // not a bundle
  BUNDLE_HASH_FAILED,      // the digest of the data could not be computed
  BUNDLE_NO_MEMORY,        // no room for the signature block
  BUNDLE_SHORT_SIGNATURE,  // the signature block is not all there
  BUNDLE_BAD_SIGNATURE,    // the signature block does not load
  BUNDLE_BAD_KEY,          // the trusted key blob does not load
  BUNDLE_UNDECODABLE,      // the signature does not verify under the key
  BUNDLE_NOT_VALID,        // verified, but not over this data, kind or flag
};

// What a check learned, filled as far as it got (zero otherwise).
struct BundleCheckReport {
  uint64_t dataLength;       // L
  uint64_t signatureLength;  // S
  uint64_t keyId;            // from the signature block
  TimeValue stamp;           // when it was signed (once verified)
};

// Checks the bundle file at path against the public key blob of keyLength
// bytes; report may be missing. The file is opened for shared reading and
// closed on every path. The header's data length L and signature length S
// are checked against the bytes actually in the file before anything is
// read or allocated for them (BUNDLE_SHORT_SIGNATURE when they do not fit).
BundleCheckOutcome CheckCoreBundle(const char* path, const uint8_t* keyBlob,
                                   uint64_t keyLength, BundleCheckReport* report);

// As CheckCoreBundle, on a bundle already open for reading, checked from its
// start; the file stays open, at wherever the check stopped. A caller that
// goes on to unpack checks and unpacks the very same file this way, not
// whatever the name points to by then.
BundleCheckOutcome CheckOpenCoreBundle(FileHandle* file, const uint8_t* keyBlob,
                                       uint64_t keyLength, BundleCheckReport* report);

// The client's message for an outcome, ending in a line break:
// "Signature is VALID\n" for BUNDLE_VALID.
const char* BundleCheckMessage(BundleCheckOutcome outcome);
