/*
 * Computes SHA-1 digests and exposes them through the RkHashSHA1 table of begin, update and end
 * functions. Begin allocates a Sha1Context in the hash's state and loads the initial chain. Update
 * hands bytes to block buffering, which drives compression. End pads, writes the 20-byte digest
 * and wipes the state. Compression goes to the accelerated or the portable routine, picked on the
 * first call.
 */
#include <bit>

#include "integrity/hash.h"
#include "integrity/hash_internal.h"
#include "runtime/bytes.h"

namespace {

using Sha1Compress = void (*)(uint32_t chain[5], const uint8_t* blocks, uint64_t count);

void Sha1CompressAny(uint32_t chain[5], const uint8_t* blocks, uint64_t count) {
  // Chosen once: the processor does not change under a running program.
  static const Sha1Compress compress =
      Sha1HasAcceleration() ? Sha1CompressAccelerated : Sha1CompressPortable;
  compress(chain, blocks, count);
}

int Sha1Begin(RkHash* hash) {
  auto* c = static_cast<Sha1Context*>(HashStateAlloc(hash, sizeof(Sha1Context)));
  // Allocation failure returns -3 before the context is touched.
  if (c == nullptr) return -3;
  Sha1Start(c);
  return 0;
}

int Sha1Update(RkHash* hash, const void* data, uint64_t length) {
  Sha1Feed(static_cast<Sha1Context*>(hash->state), static_cast<const uint8_t*>(data),
           length);
  return 0;
}

int Sha1End(RkDigest* digest, RkHash* hash) {
  *digest = RkDigest{};
  Sha1Finish(static_cast<Sha1Context*>(hash->state), digest->bytes);
  HashStateWipe(hash, sizeof(Sha1Context));
  return 0;
}

}  // namespace

void Sha1CompressPortable(uint32_t chain[5], const uint8_t* blocks, uint64_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(blocks + 4 * i);
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    // Fully unrolled, the round function and constant become fixed per round
    // and the 16-word schedule window lives in registers.
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
      // From round 16 on, the schedule reuses a 16-word ring. For example, round 16 overwrites
      // w[0] with rotl(w[13]^w[8]^w[2]^w[0], 1).
      if (i >= 16) {
        w[i & 15] = std::rotl(
            w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
      }
      uint32_t f, k;
      if (i < 20) {
        // Picks c where b has a 1 bit and d where it has a 0.
        f = d ^ (b & (c ^ d));
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        // Takes the majority bit of b, c and d.
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = std::rotl(a, 5) + f + e + k + w[i & 15];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    // The block's result is added onto the starting chain, modulo 2^32.
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
  }
}

void Sha1Start(Sha1Context* c) {
  *c = Sha1Context{{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, {}};
}

void Sha1Feed(Sha1Context* c, const uint8_t* data, uint64_t length) {
  BlockFeed(&c->buffer, data, length, [c](const uint8_t* blocks, uint64_t n) {
    Sha1CompressAny(c->chain, blocks, n);
  });
}

void Sha1Finish(Sha1Context* c, uint8_t out[20]) {
  BlockPad(&c->buffer, true, [c](const uint8_t* blocks, uint64_t n) {
    Sha1CompressAny(c->chain, blocks, n);
  });
  // Each chain word is written big-endian, in order, filling out[0..19].
  for (int i = 0; i < 5; ++i) StoreBE32(out + 4 * i, c->chain[i]);
}

const RkHashAlgorithm RkHashSHA1 = {Sha1Begin, Sha1Update, Sha1End};
