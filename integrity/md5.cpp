/*
 * Computes MD5 digests over 64-byte blocks and offers them through an RkHashAlgorithm table.
 * Md5Start sets the four chaining words. Md5Feed passes whole blocks from the context's buffer to
 * Md5Compress. Md5Finish pads, compresses the last blocks and writes the chain out little-endian.
 * Md5Begin, Md5Update and Md5End wrap these for the generic hash interface, which keeps the
 * Md5Context in hash->state, and they must run in that order on one hash.
 */
#include <bit>

#include "integrity/hash.h"
#include "integrity/hash_internal.h"
#include "runtime/bytes.h"

namespace {

// floor(|sin(i + 1)| * 2^32), RFC 1321.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Rotation amounts, one row per 16-step round, picked by i % 4 within the round; step 17 rotates
// by kShift[1][1] = 9.
constexpr int kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Processes count consecutive 64-byte blocks, reading each as sixteen little-endian words. Each
// block's result is folded into chain, which carries over between blocks and between calls.
void Md5Compress(uint32_t chain[4], const uint8_t* blocks, uint64_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(blocks + 4 * i);
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    // Fully unrolled, the round selection, message index and rotation all
    // become constants.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int k;
      if (i < 16) {
        f = d ^ (b & (c ^ d));
        k = i;
      } else if (i < 32) {
        f = (d & b) + (~d & c);  // disjoint bits, so + works as | and pipelines
        // Round two takes words 1, 6, 11, 0 and so on; for i = 17, (85 + 1) % 16 = 6.
        k = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        // For i = 33, (99 + 5) % 16 = 8.
        k = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        // For i = 50, 350 % 16 = 14.
        k = (7 * i) % 16;
      }
      // The four words rotate one place per step: only b gets the new value, and the old d becomes
      // a.
      uint32_t t = d;
      d = c;
      c = b;
      b = b + std::rotl(a + f + kSine[i] + x[k], kShift[i / 16][i % 4]);
      a = t;
    }
    // Adding the block's starting chain back in makes each block's output depend on the value
    // before it.
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
  }
}

int Md5Begin(RkHash* hash) {
  auto* c = static_cast<Md5Context*>(HashStateAlloc(hash, sizeof(Md5Context)));
  // A failed allocation gives -3 and leaves nothing for update or end to use.
  if (c == nullptr) return -3;
  Md5Start(c);
  return 0;
}

int Md5Update(RkHash* hash, const void* data, uint64_t length) {
  Md5Feed(static_cast<Md5Context*>(hash->state), static_cast<const uint8_t*>(data),
          length);
  return 0;
}

// Zeroes the whole digest first, so the bytes past the 16-byte MD5 value are zero, then wipes the
// context; the hash must be begun again before further use.
int Md5End(RkDigest* digest, RkHash* hash) {
  *digest = RkDigest{};
  Md5Finish(static_cast<Md5Context*>(hash->state), digest->bytes);
  HashStateWipe(hash, sizeof(Md5Context));
  return 0;
}

}  // namespace

void Md5Start(Md5Context* c) {
  *c = Md5Context{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, {}};
}

void Md5Feed(Md5Context* c, const uint8_t* data, uint64_t length) {
  BlockFeed(&c->buffer, data, length,
            [c](const uint8_t* blocks, uint64_t n) { Md5Compress(c->chain, blocks, n); });
}

void Md5Finish(Md5Context* c, uint8_t out[16]) {
  BlockPad(&c->buffer, false,
           [c](const uint8_t* blocks, uint64_t n) { Md5Compress(c->chain, blocks, n); });
  for (int i = 0; i < 4; ++i) StoreLE32(out + 4 * i, c->chain[i]);
}

const RkHashAlgorithm RkHashMD5 = {Md5Begin, Md5Update, Md5End};
