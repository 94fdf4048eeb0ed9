// SHA-1 blocks with the x86 SHA extensions. Each group of four rounds takes
// one 128-bit register of message words; the schedule for group g + 3 is
// started (msg1), continued (xor) and finished (msg2) in the three groups
// before it, over a ring of four registers.
#include "integrity/hash_internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define TVX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

struct ShaRegisters {
  __m128i abcd;
  __m128i e[2];  // alternately the E input of a group and the saved ABCD
  __m128i msg[4];
};

template <int G>
TVX_SHA_TARGET inline void Sha1Group(ShaRegisters& r, const uint8_t* block) {
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i& m = r.msg[G % 4];
  if constexpr (G < 4) {
    m = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), reverse);
  }
  __m128i& e = r.e[G % 2];
  e = G == 0 ? _mm_add_epi32(e, m) : _mm_sha1nexte_epu32(e, m);
  r.e[(G + 1) % 2] = r.abcd;
  r.abcd = _mm_sha1rnds4_epu32(r.abcd, e, G / 5);
  if constexpr (G >= 3 && G + 1 < 20) {
    r.msg[(G + 1) % 4] = _mm_sha1msg2_epu32(r.msg[(G + 1) % 4], m);
  }
  if constexpr (G >= 2 && G + 2 < 20) {
    r.msg[(G + 2) % 4] = _mm_xor_si128(r.msg[(G + 2) % 4], m);
  }
  if constexpr (G >= 1 && G + 3 < 20) {
    r.msg[(G + 3) % 4] = _mm_sha1msg1_epu32(r.msg[(G + 3) % 4], m);
  }
}

template <int... G>
TVX_SHA_TARGET inline void Sha1Groups(ShaRegisters& r, const uint8_t* block,
                                      std::integer_sequence<int, G...>) {
  (Sha1Group<G>(r, block), ...);
}

TVX_SHA_TARGET void CompressWithShaExtensions(uint32_t chain[5], const uint8_t* blocks,
                                              uint64_t count) {
  ShaRegisters r;
  // Lanes hold A in the top word down to D, as the instructions expect.
  r.abcd =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B);
  r.e[0] = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abcdSaved = r.abcd;
    const __m128i eSaved = r.e[0];
    Sha1Groups(r, blocks, std::make_integer_sequence<int, 20>{});
    // After the last group e[0] holds ABCD from before rounds 76-79; its A,
    // rotated, is the new E.
    r.e[0] = _mm_sha1nexte_epu32(r.e[0], eSaved);
    r.abcd = _mm_add_epi32(r.abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(r.abcd, 0x1B));
  chain[4] = static_cast<uint32_t>(_mm_extract_epi32(r.e[0], 3));
}

}  // namespace

void Sha1CompressAccelerated(uint32_t chain[5], const uint8_t* blocks, uint64_t count) {
  CompressWithShaExtensions(chain, blocks, count);
}

bool Sha1HasAcceleration() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

#else

void Sha1CompressAccelerated(uint32_t chain[5], const uint8_t* blocks, uint64_t count) {
  Sha1CompressPortable(chain, blocks, count);
}

bool Sha1HasAcceleration() {
  return false;
}

#endif
