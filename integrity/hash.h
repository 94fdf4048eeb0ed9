// Message digests over data fed in portions.
//
// An algorithm is a triple of callbacks (begin, update, end); the generic
// operations check the order of calls and own the algorithm's working state,
// which lives in memory from MemAlloc and is wiped when the run ends. Every
// run yields a 32-byte RkDigest, padded with zero bytes when the algorithm's
// own result is shorter:
//
//   RkHashCRC32    bytes 0-3: CRC-32 (ISO 3309, reflected 0xEDB88320, final
//                  complement), most significant byte first
//   RkHashMD5      bytes 0-15: MD5 (RFC 1321)
//   RkHashSHA1     bytes 0-19: SHA-1 (FIPS 180-1)
//   RkHashMD5SHA1  bytes 0-15: MD5, bytes 16-31: the first 16 bytes of SHA-1,
//                  both over the same bytes
//
// The RkHash record belongs to the caller, is zero-filled before its first
// RkHashBegin, and is zero again after RkHashEnd, ready for a new run. It is
// used by one thread at a time; the algorithms keep no state outside it.
//
// Status codes: 0 success; -1 the record is not begun (never begun, or already
// ended); -3 no memory for the working state; -4 a missing argument.
#pragma once

#include <cstdint>

struct RkDigest {
  uint8_t bytes[32];
};

struct RkHash;

// Begin stores a fresh working state in the record: 0, or -3 after setting
// the mark to RK_HASH_FAILED when no memory is left. Update feeds bytes and
// returns 0. End writes all 32 digest bytes, wipes the working state and
// returns 0; the generic layer releases the state afterwards.
using RkHashBeginFn = int (*)(RkHash* hash);
using RkHashUpdateFn = int (*)(RkHash* hash, const void* data, uint64_t length);
using RkHashEndFn = int (*)(RkDigest* digest, RkHash* hash);

inline constexpr uint32_t RK_HASH_BEGUN = 42;
inline constexpr uint32_t RK_HASH_FED = 43;
inline constexpr uint32_t RK_HASH_FAILED = 45;

struct RkHash {
  void* state;  // the algorithm's working state, owned by the record
  RkHashBeginFn begin;
  RkHashUpdateFn update;
  RkHashEndFn end;
  uint32_t mark;  // 0, RK_HASH_BEGUN, RK_HASH_FED or RK_HASH_FAILED
};

struct RkHashAlgorithm {
  RkHashBeginFn begin;
  RkHashUpdateFn update;
  RkHashEndFn end;
};

extern const RkHashAlgorithm RkHashCRC32;
extern const RkHashAlgorithm RkHashMD5;
extern const RkHashAlgorithm RkHashSHA1;
extern const RkHashAlgorithm RkHashMD5SHA1;

// Runs begin and, only when it succeeds, records the triple and marks the
// record begun. 0; -4 for a missing argument; else begin's code (-3).
int RkHashBegin(RkHash* hash, RkHashBeginFn begin, RkHashUpdateFn update,
                RkHashEndFn end);
inline int RkHashBegin(RkHash* hash, const RkHashAlgorithm& algorithm) {
  return RkHashBegin(hash, algorithm.begin, algorithm.update, algorithm.end);
}

// Feeds length bytes (any 64-bit length, 0 included). 0; -4 for a missing
// record or data; -1 when the record is not begun (nothing changes).
int RkHashUpdate(RkHash* hash, const void* data, uint64_t length);

// Writes the digest, releases the working state and zeroes the record. The
// end callback's result (0); -4 for a missing argument; -1 when the record is
// not begun (nothing changes).
int RkHashEnd(RkDigest* digest, RkHash* hash);
