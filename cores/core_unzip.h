// Checking a downloaded core bundle and unpacking its core.
//
// A bundle (cores/bundle/bundle_format.h) carries the core as one bzip2
// stream and an RSA signature over it. UnzipCore opens the bundle once,
// proves it genuine, then decompresses the whole stream from that same open
// file into memory, and only then installs the core in one step
// (cores/core_install.h): the old core stays whole until the new one
// replaces it. A signed bundle older than the installed core's signing
// record is refused. Check modes:
//   CORE_CHECK_NONE       unpack whatever bzip2 stream the file holds
//   CORE_CHECK_CHECKSUM   the file ends in a keyed SHA-1 trailer
//                         (VerifyCoreChecksum); proves no origin, since the
//                         constants ship in every client
//   CORE_CHECK_SIGNATURE  the bundle is signed with the trusted key
//                         (cores/trusted_key.h); the only mode a download uses
//
// Every failure is logged once where it happens and reported as -1. The
// files opened are closed on every path. Threads: the client thread.
#pragma once

#include <cstdint>

#include "integrity/hash.h"
#include "runtime/file.h"
#include "runtime/time.h"

inline constexpr int CORE_CHECK_NONE = 0;
inline constexpr int CORE_CHECK_CHECKSUM = 1;
inline constexpr int CORE_CHECK_SIGNATURE = 2;

// The keyed checksum's trailer: the digest, then 4 bytes not examined.
inline constexpr uint64_t CORE_CHECKSUM_TRAILER_SIZE = 36;

// Checks bundlePath in mode and installs its core as corePath. 0 when the
// new core is in place. Any failure leaves the core as it was (or missing),
// never a part of one. In signature mode only the L signed bytes are
// decompressed, the bundle must not be signed earlier than the core's
// signing record says ("- Refusing core signed ..."), and the record is
// replaced with the bundle's time.
int UnzipCore(const char* bundlePath, const char* corePath, int mode);

// 0 when the bundle at bundlePath is signed with the trusted key over its
// data, with kind 5 and flag 0xCC ("Signature is VALID"); else -1 after the
// reason is logged.
int VerifyCoreSignature(const char* bundlePath);

// As VerifyCoreSignature on a bundle open for reading, checked from its
// start; a missing bundle fails as one that cannot be opened. On success
// *signedAt (when given) receives the time the bundle was signed.
int VerifyOpenCoreSignature(FileHandle* bundle, TimeValue* signedAt);

// 0 when the file ends in the keyed checksum of everything before its
// 36-byte trailer, else -1.
int VerifyCoreChecksum(const char* path);

// As VerifyCoreChecksum on a file open for reading; path names it in
// messages. A missing file fails as one whose size is unknown.
int VerifyOpenCoreChecksum(FileHandle* file, const char* path);

// The keyed SHA-1 digest of *count bytes of path from offset: the leading
// constant, the bytes, the trailing constant. A count of 0 means the file's
// size, which is stored in *count. 0, or -1 (digest undefined) when the file
// cannot be read or ends before the bytes are all there.
int ChecksumFile(RkDigest* digest, const char* path, uint64_t offset, uint64_t* count);
