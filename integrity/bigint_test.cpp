/*
 * Tests the big integers against OpenSSL's BIGNUM. RandomPair builds the same value in both
 * libraries, and Hex prints an RkBigInt in BN_bn2hex's form straight from its words, so results
 * are compared as text. ExpectInvariants then checks that each result is normalised and zero above
 * its length. Fixed cases cover the byte conversions, refused arguments that must leave their
 * targets unchanged, the division and power conventions for zero, one and negative operands, and
 * results that are also operands.
 */
#include "integrity/bigint.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// An RkBigInt released at the end of the scope.
struct Big : RkBigInt {
  // Zero-initialising the base makes the record a valid 0 without RkBigInit. Deleting the copy
  // operations keeps two objects from freeing the same words.
  Big() : RkBigInt{} {}
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
  ~Big() { RkBigFree(this); }
};

// The value in the form BN_bn2hex gives, read from the words directly so that
// the byte conversions are not part of the comparison.
std::string Hex(const RkBigInt& x) {
  // Zero prints as a single "0", which the tests below expect for a zero result.
  if (x.length == 0) return "0";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  for (uint32_t i = x.length; i-- > 0;) {
    for (int shift = 28; shift >= 0; shift -= 4)
      digits += kDigits[(x.words[i] >> shift) & 15];
  }
  const size_t first = digits.find_first_not_of('0');
  std::string out = x.negative ? "-" : "";
  // Whole bytes are printed, so an odd digit count gets a leading zero: 7 prints as 07 and 142 as
  // 8E.
  if ((digits.size() - first) % 2 != 0) out += '0';
  out.append(digits, first);
  return out;
}

std::string Hex(const BIGNUM* b) {
  char* text = BN_bn2hex(b);
  std::string s(text);
  OPENSSL_free(text);
  return s;
}

// Normalised, zero is not negative, and nothing but zeros above the length.
void ExpectInvariants(const RkBigInt& x) {
  if (x.length > 0) {
    EXPECT_NE(x.words[x.length - 1], 0u);
  } else {
    EXPECT_EQ(x.negative, 0u);
  }
  // ASSERT stops at the first non-zero word above the length and reports its index.
  for (uint32_t i = x.length; i < x.capacity; ++i) ASSERT_EQ(x.words[i], 0u) << i;
}

// The same random number in both libraries: up to maxBits bits, with a
// random number of leading zero bytes, and negative when asked.
struct Pair {
  Big ours;
  BnPtr bn{BN_new(), BN_free};
};

void RandomPair(std::mt19937_64& rng, uint32_t maxBits, bool maybeNegative, Pair* p) {
  // bytes ranges from 0 to maxBits / 8, so zero and empty inputs occur.
  const size_t bytes = rng() % (maxBits / 8 + 1);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  // A zero first byte checks normalisation on input whenever it leaves a whole top word at zero.
  if (bytes > 0 && rng() % 4 == 0) v[0] = 0;  // not normalised on the way in
  ASSERT_EQ(RkBigFromBytes(&p->ours, v.data(), static_cast<uint32_t>(bytes * 8)), 0);
  BN_bin2bn(v.data(), static_cast<int>(bytes), p->bn.get());
  // Zero is never made negative, which matches the invariant that zero has no sign.
  if (maybeNegative && rng() % 2 && !BN_is_zero(p->bn.get())) {
    p->ours.negative = 1;
    BN_set_negative(p->bn.get(), 1);
  }
  ASSERT_EQ(Hex(p->ours), Hex(p->bn.get()));
}

TEST(BigIntBytes, ReadsBigEndianIntoWordsLeastSignificantFirst) {
  const uint8_t bytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  Big x;
  ASSERT_EQ(RkBigFromBytes(&x, bytes, 48), 0);
  ASSERT_EQ(x.length, 2u);
  // Six bytes fill word 0 with the last four and word 1 with 00 01, which normalises to 1. The bit
  // length is 32 + 1 = 33.
  EXPECT_EQ(x.words[0], 0x02030405u);
  EXPECT_EQ(x.words[1], 0x01u);
  uint32_t bits = 0;
  ASSERT_EQ(RkBigBitLength(&bits, &x), 0);
  EXPECT_EQ(bits, 33u);

  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  // A limit of 40 bits covers the 33 significant ones. A width of 64 writes eight bytes, three of
  // them zero padding in front of the 01.
  ASSERT_EQ(RkBigToBytes(out, &x, 40, 64), 0);
  const uint8_t padded[] = {0, 0, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(0, std::memcmp(out, padded, 8));
}

TEST(BigIntBytes, RefusedConversionsLeaveTheirTargetsAlone) {
  const uint8_t bytes[] = {0x80, 0, 0, 1};
  Big x;
  ASSERT_EQ(RkBigSetInt(&x, 7), 0);
  // Refused here: 31 bits (not whole bytes), a count above the limit, and missing bytes with a
  // non-zero count.
  EXPECT_EQ(RkBigFromBytes(&x, bytes, 31), -1);
  EXPECT_EQ(RkBigFromBytes(&x, bytes, 0x7FFFFFC8), -1);
  EXPECT_EQ(RkBigFromBytes(&x, nullptr, 32), -1);
  EXPECT_EQ(Hex(x), "07");

  // The value 0x80000001 has 32 significant bits.
  ASSERT_EQ(RkBigFromBytes(&x, bytes, 32), 0);
  uint8_t out[5];
  std::memset(out, 0xEE, sizeof out);
  struct Case {
    uint32_t maxBits, widthBits;
  };
  // Each pair breaks one rule: a limit of 24 bits below 32, a width of 24 below 32, and 36 as the
  // limit or the width, which is not a multiple of 8. out[0] staying 0xEE shows that nothing was
  // written.
  for (Case c : {Case{24, 40}, Case{32, 24}, Case{36, 40}, Case{32, 36}}) {
    EXPECT_EQ(RkBigToBytes(out, &x, c.maxBits, c.widthBits), -1) << c.maxBits;
    EXPECT_EQ(out[0], 0xEE);
  }
  x.negative = 1;
  EXPECT_EQ(RkBigToBytes(out, &x, 40, 40), -1);
}

TEST(BigIntBasics, SetCopyGrowAndCompare) {
  Big a, b;
  // INT32_MIN exercises the widened negation in RkBigSetInt.
  ASSERT_EQ(RkBigSetInt(&a, INT32_MIN), 0);
  EXPECT_EQ(Hex(a), "-80000000");
  ASSERT_EQ(RkBigSetInt(&a, 0), 0);
  EXPECT_EQ(RkBigIsZero(&a), 1);
  ExpectInvariants(a);

  const uint8_t big[] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_EQ(RkBigFromBytes(&b, big, 72), 0);
  ASSERT_EQ(RkBigSetInt(&a, -5), 0);
  // b held three words and a holds one, so the copy must zero b's two upper words.
  ASSERT_EQ(RkBigCopy(&b, &a), 0);  // the longer destination is cleared above
  EXPECT_EQ(Hex(b), "-05");
  ExpectInvariants(b);

  // The failed grow leaves the value and the words as they were.
  EXPECT_EQ(RkBigGrow(&a, RK_BIG_MAX_WORDS + 1), -1);
  EXPECT_EQ(Hex(a), "-05");
  ASSERT_EQ(RkBigGrow(&a, 10), 0);
  EXPECT_GE(a.capacity, 10u);
  EXPECT_EQ(Hex(a), "-05");

  ASSERT_EQ(RkBigFromBytes(&b, big, 72), 0);
  EXPECT_EQ(RkBigCompareMagnitude(&a, &b), -1);
  EXPECT_EQ(RkBigCompareMagnitude(&b, &a), 1);
  EXPECT_EQ(RkBigCompareMagnitude(&b, &b), 0);
  // A missing operand counts as zero, which is below |-5|.
  EXPECT_EQ(RkBigCompareMagnitude(nullptr, &a), -1);

  EXPECT_EQ(RkBigIsZero(nullptr), -1);
  EXPECT_EQ(RkBigCopy(nullptr, &a), -1);
  EXPECT_EQ(RkBigAdd(&a, nullptr, &b), -1);
  EXPECT_EQ(RkBigMul(nullptr, &a, &b), -1);
}

TEST(BigIntAgainstOpenSSL, AddSubMulWithSigns) {
  std::mt19937_64 rng(11);
  CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  for (int round = 0; round < 300; ++round) {
    Pair a, b;
    RandomPair(rng, 2048, true, &a);
    // In every third round b has at most 64 bits, so operands of very different lengths, and
    // carries through the longer one's upper words, are exercised.
    RandomPair(rng, round % 3 ? 2048 : 64, true, &b);
    BnPtr expected(BN_new(), BN_free);
    Big r;

    BN_add(expected.get(), a.bn.get(), b.bn.get());
    ASSERT_EQ(RkBigAdd(&r, &a.ours, &b.ours), 0);
    ASSERT_EQ(Hex(r), Hex(expected.get())) << "add, round " << round;
    ExpectInvariants(r);

    BN_sub(expected.get(), a.bn.get(), b.bn.get());
    ASSERT_EQ(RkBigSub(&r, &a.ours, &b.ours), 0);
    ASSERT_EQ(Hex(r), Hex(expected.get())) << "sub, round " << round;
    ExpectInvariants(r);

    BN_mul(expected.get(), a.bn.get(), b.bn.get(), ctx.get());
    ASSERT_EQ(RkBigMul(&r, &a.ours, &b.ours), 0);
    ASSERT_EQ(Hex(r), Hex(expected.get())) << "mul, round " << round;
    ExpectInvariants(r);
  }
}

TEST(BigIntAgainstOpenSSL, ResultMayBeAnOperand) {
  std::mt19937_64 rng(15);
  CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  for (int round = 0; round < 20; ++round) {
    Pair a, b;
    RandomPair(rng, 1024, true, &a);
    RandomPair(rng, 1024, true, &b);
    BnPtr expected(BN_new(), BN_free);
    BN_sqr(expected.get(), a.bn.get(), ctx.get());
    BN_add(expected.get(), expected.get(), b.bn.get());  // a*a + b
    BN_sub(expected.get(), expected.get(), a.bn.get());  // a*a + b - a
    Big original;
    ASSERT_EQ(RkBigCopy(&original, &a.ours), 0);
    // Each call writes over one of its own operands, so a result has to be built apart from its
    // inputs before it replaces them.
    ASSERT_EQ(RkBigMul(&a.ours, &a.ours, &a.ours), 0);
    ASSERT_EQ(RkBigAdd(&a.ours, &a.ours, &b.ours), 0);
    ASSERT_EQ(RkBigSub(&a.ours, &a.ours, &original), 0);
    ASSERT_EQ(Hex(a.ours), Hex(expected.get())) << "round " << round;
    ExpectInvariants(a.ours);
  }
}

TEST(BigIntAgainstOpenSSL, DivideWithQuotientAndRemainder) {
  std::mt19937_64 rng(12);
  CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  for (int round = 0; round < 300; ++round) {
    Pair a, b;
    RandomPair(rng, 2048, false, &a);
    // Divisors of up to 2048 bits give quotients of many sizes, including 0 when the divisor is
    // larger. Zero divisors are skipped because BN_div refuses them.
    RandomPair(rng, 1 + rng() % 2048, false, &b);
    if (BN_is_zero(b.bn.get())) continue;
    BnPtr q(BN_new(), BN_free), rem(BN_new(), BN_free);
    BN_div(q.get(), rem.get(), a.bn.get(), b.bn.get(), ctx.get());
    Big ourQ, ourR;
    ASSERT_EQ(RkBigDivMod(&ourQ, &ourR, &a.ours, &b.ours), 0);
    ASSERT_EQ(Hex(ourQ), Hex(q.get())) << "quotient, round " << round;
    ASSERT_EQ(Hex(ourR), Hex(rem.get())) << "remainder, round " << round;
    ExpectInvariants(ourQ);
    ExpectInvariants(ourR);
  }
}

TEST(BigIntDivide, ConventionsAndAliasing) {
  Big a, b, q, r;
  ASSERT_EQ(RkBigSetInt(&a, 1000), 0);
  ASSERT_EQ(RkBigSetInt(&b, 0), 0);
  ASSERT_EQ(RkBigSetInt(&q, 5), 0);
  ASSERT_EQ(RkBigSetInt(&r, 5), 0);
  ASSERT_EQ(RkBigDivMod(&q, &r, &a, &b), 0);  // by zero: 0 and 0
  EXPECT_EQ(Hex(q) + Hex(r), "00");
  ASSERT_EQ(RkBigDivMod(&q, &r, &b, &a), 0);  // zero dividend
  EXPECT_EQ(Hex(q) + Hex(r), "00");

  ASSERT_EQ(RkBigSetInt(&b, 7), 0);
  ASSERT_EQ(RkBigDivMod(nullptr, &r, &a, &b), 0);
  EXPECT_EQ(Hex(r), "06");
  ASSERT_EQ(RkBigDivMod(&q, nullptr, &a, &b), 0);
  EXPECT_EQ(Hex(q), "8E");                    // 142
  // Here q and r are the operands a and b themselves: 1000 = 142 * 7 + 6.
  ASSERT_EQ(RkBigDivMod(&a, &b, &a, &b), 0);  // results over the operands
  EXPECT_EQ(Hex(a) + "," + Hex(b), "8E,06");

  EXPECT_EQ(RkBigDivMod(nullptr, nullptr, &a, &b), -1);
  // The same record for quotient and remainder is refused.
  EXPECT_EQ(RkBigDivMod(&q, &q, &a, &b), -1);
  ASSERT_EQ(RkBigSetInt(&b, -7), 0);
  EXPECT_EQ(RkBigDivMod(&q, &r, &a, &b), -1);
}

TEST(BigIntAgainstOpenSSL, ModularPower) {
  std::mt19937_64 rng(13);
  CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  // Mostly small exponents (as verification uses), some of full size.
  for (int round = 0; round < 40; ++round) {
    // The first four rounds use 2048-bit sizes for the modulus and the exponent. Later rounds use
    // exponents of up to 40 bits and moduli of up to 8 to 2047 bits.
    const uint32_t modBits = round < 4 ? 2048 : 8 + rng() % 2040;
    Pair base, exponent, modulus;
    // Odd rounds use a base of the modulus's size; even rounds use one of up to 2048 bits, which
    // has to be reduced first.
    RandomPair(rng, round % 2 ? modBits : 2048, false, &base);
    RandomPair(rng, round < 4 ? 2048 : 40, false, &exponent);
    RandomPair(rng, modBits, false, &modulus);
    // These cases follow RkBigModExp's own convention of returning 0, and the Conventions test
    // checks them.
    if (BN_is_zero(modulus.bn.get()) || BN_is_one(modulus.bn.get()) ||
        BN_is_zero(base.bn.get())) {
      continue;
    }
    BnPtr expected(BN_new(), BN_free);
    BN_mod_exp(expected.get(), base.bn.get(), exponent.bn.get(), modulus.bn.get(),
               ctx.get());
    Big r;
    ASSERT_EQ(RkBigModExp(&r, &base.ours, &exponent.ours, &modulus.ours), 0);
    ASSERT_EQ(Hex(r), Hex(expected.get())) << "round " << round;
    ExpectInvariants(r);
  }
}

TEST(BigIntModularPower, Conventions) {
  struct Case {
    int32_t base, exponent, modulus;
    const char* expected;
  };
  // 14 is 0 mod 7, yet 14^0 gives 1 because the zero exponent is checked before the base is
  // reduced, while 14^3 gives 0. 0^0 mod 7 gives 0 because a zero base is checked first. Any
  // negative operand gives -1.
  const Case cases[] = {
      {0, 5, 7, "0"},  {0, 0, 7, "0"},      {3, 5, 0, "0"},      {3, 5, 1, "0"},
      {3, 0, 7, "01"}, {14, 0, 7, "01"},    {14, 3, 7, "0"},     {3, 5, 7, "05"},
      {3, 1, 2, "01"}, {-3, 5, 7, nullptr}, {3, -5, 7, nullptr}, {3, 5, -7, nullptr},
  };
  for (const auto& c : cases) {
    Big b, e, m, r;
    ASSERT_EQ(RkBigSetInt(&b, c.base), 0);
    ASSERT_EQ(RkBigSetInt(&e, c.exponent), 0);
    ASSERT_EQ(RkBigSetInt(&m, c.modulus), 0);
    const int status = RkBigModExp(&r, &b, &e, &m);
    if (c.expected == nullptr) {
      EXPECT_EQ(status, -1) << c.base << "^" << c.exponent << " mod " << c.modulus;
    } else {
      ASSERT_EQ(status, 0);
      EXPECT_EQ(Hex(r), c.expected)
          << c.base << "^" << c.exponent << " mod " << c.modulus;
    }
  }
}

TEST(BigIntAgainstOpenSSL, ShiftsAndBits) {
  std::mt19937_64 rng(14);
  for (int round = 0; round < 200; ++round) {
    Pair x;
    RandomPair(rng, 1024, false, &x);
    const uint32_t n = static_cast<uint32_t>(rng() % 300);
    BnPtr expected(BN_new(), BN_free);
    Big r;

    BN_lshift(expected.get(), x.bn.get(), static_cast<int>(n));
    ASSERT_EQ(RkBigShiftLeft(&r, &x.ours, n), 0);
    ASSERT_EQ(Hex(r), Hex(expected.get())) << "shift left " << n;
    ExpectInvariants(r);

    // BN_rshift1 works from the unshifted x, as RkBigShiftRight1 does. The bit update then applies
    // to both halved values, so each oracle step continues from the previous result.
    BN_rshift1(expected.get(), x.bn.get());
    ASSERT_EQ(RkBigShiftRight1(&x.ours), 0);
    ASSERT_EQ(Hex(x.ours), Hex(expected.get())) << "halve";
    ExpectInvariants(x.ours);

    // n goes up to 299 and often lies above the halved value's top bit, so setting it grows the
    // number and clearing it leaves the number unchanged.
    const bool on = rng() % 2;
    on ? BN_set_bit(expected.get(), static_cast<int>(n))
       : BN_clear_bit(expected.get(), static_cast<int>(n));
    ASSERT_EQ(RkBigSetBit(&x.ours, n, on), 0);
    ASSERT_EQ(Hex(x.ours), Hex(expected.get())) << (on ? "set " : "clear ") << n;
    ExpectInvariants(x.ours);

    uint32_t bits = 0;
    ASSERT_EQ(RkBigBitLength(&bits, &x.ours), 0);
    EXPECT_EQ(bits, static_cast<uint32_t>(BN_num_bits(expected.get())));
  }
}

}  // namespace
