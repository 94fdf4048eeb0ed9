/*
 * Division and modular exponentiation on word spans. WordsDivide is binary long division: it
 * shifts the divisor up until its top bit lines up with the dividend's. Then, from the highest bit
 * position down, it subtracts whenever the remainder is at least the shifted divisor, and halves
 * the divisor. RkBigDivMod runs it on copies held in scratch records. RkBigModExp runs it after
 * every product through MulMod, which swaps arrays within the ExpWork set instead of copying
 * results.
 */
#include <initializer_list>

#include "integrity/bigint.h"
#include "integrity/bigint_internal.h"

namespace {

// d = m << shift; d holds mlen + shift / 32 + 1 words. The normalised length.
uint32_t ShiftInto(uint32_t* d, const uint32_t* m, uint32_t mlen, uint32_t shift) {
  const uint32_t offset = shift / 32, bits = shift % 32;
  const uint32_t n = mlen + offset + 1;
  // Clearing first makes the words below offset zero. The high part written into word i + offset +
  // 1 is then ORed with the next word's low part.
  for (uint32_t i = 0; i < n; ++i) d[i] = 0;
  for (uint32_t i = 0; i < mlen; ++i) {
    const uint64_t w = uint64_t{m[i]} << bits;
    d[i + offset] |= static_cast<uint32_t>(w);
    d[i + offset + 1] = static_cast<uint32_t>(w >> 32);
  }
  return WordsNormalLength(d, n);
}

// d >>= 1 over its normalised length; the new length.
uint32_t HalveInPlace(uint32_t* d, uint32_t dlen) {
  for (uint32_t i = 0; i + 1 < dlen; ++i) d[i] = (d[i] >> 1) | (d[i + 1] << 31);
  // dlen is at least 1 here: halving happens only after a position k above 0, where the shifted
  // divisor still has at least two bits.
  d[dlen - 1] >>= 1;
  return d[dlen - 1] == 0 ? dlen - 1 : dlen;
}

// rem -= d for rem >= d; the new normalised length of rem.
uint32_t SubtractInPlace(uint32_t* rem, uint32_t remLen, const uint32_t* d,
                         uint32_t dlen) {
  uint32_t borrow = 0;
  for (uint32_t i = 0; i < dlen; ++i) {
    const uint64_t diff = uint64_t{rem[i]} - d[i] - borrow;
    rem[i] = static_cast<uint32_t>(diff);
    borrow = static_cast<uint32_t>(diff >> 32) & 1;
  }
  // The borrow runs on through rem's higher words, turning each zero word into 0xFFFFFFFF, until a
  // non-zero word absorbs it.
  for (uint32_t i = dlen; borrow != 0 && i < remLen; ++i) {
    borrow = rem[i] == 0 ? 1 : 0;
    --rem[i];
  }
  return WordsNormalLength(rem, remLen);
}

bool NegativeOperand(const RkBigInt* x) {
  // A negative flag on a zero-length value is not counted, so only a value that is really negative
  // is refused.
  return x->negative != 0 && x->length != 0;
}

// The working arrays of one exponentiation, each wiped on release because
// they hold powers of a private exponent when a key signs.
struct ExpWork {
  uint32_t words = 0;  // size of each array
  uint32_t* acc = nullptr;
  uint32_t* power = nullptr;
  uint32_t* product = nullptr;
  uint32_t* scratch = nullptr;

  // All four arrays are requested even when one fails; the destructor releases whichever were
  // allocated.
  bool Allocate(uint32_t n) {
    words = n;
    acc = WordsAlloc(n);
    power = WordsAlloc(n);
    product = WordsAlloc(n);
    scratch = WordsAlloc(n);
    return acc && power && product && scratch;
  }
  ~ExpWork() {
    for (uint32_t* w : {acc, power, product, scratch}) WordsRelease(w, words);
  }
};

// target = target * factor mod m through the product array; the new length.
uint32_t MulMod(ExpWork& w, uint32_t*& target, uint32_t targetLen, const uint32_t* factor,
                uint32_t factorLen, const RkBigInt* m) {
  WordsMul(w.product, target, targetLen, factor, factorLen);
  // A product of two values below m fits in targetLen + factorLen words, which is within the 2n +
  // 1 words of each array.
  uint32_t len = WordsNormalLength(w.product, targetLen + factorLen);
  len = WordsDivide(w.product, len, m->words, m->length, nullptr, w.scratch);
  // After the reduction the product array holds the result. It becomes target, and the old target
  // array becomes the next product buffer, so nothing is copied.
  uint32_t* previous = target;
  target = w.product;
  w.product = previous;
  return len;
}

}  // namespace

uint32_t WordsDivide(uint32_t* rem, uint32_t remLen, const uint32_t* mod, uint32_t modLen,
                     uint32_t* q, uint32_t* scratch) {
  const uint32_t remBits = WordsBitLength(rem, remLen);
  const uint32_t modBits = WordsBitLength(mod, modLen);
  // A remainder with fewer bits than the divisor is already reduced, and no quotient bit is set.
  if (remBits < modBits) return remLen;
  const uint32_t shift = remBits - modBits;
  uint32_t dlen = ShiftInto(scratch, mod, modLen, shift);
  // Example: rem = 1000 (10 bits) and mod = 7 (3 bits) give shift 7. Subtracting 7 << 7 = 896
  // leaves 104 and sets quotient bit 7. Subtracting 56, 28 and 14 then sets bits 3, 2 and 1,
  // leaving 6, and 7 no longer fits. The quotient is 128 + 8 + 4 + 2 = 142.
  for (uint32_t k = shift;; --k) {
    if (WordsCompare(rem, remLen, scratch, dlen) >= 0) {
      remLen = SubtractInPlace(rem, remLen, scratch, dlen);
      if (q != nullptr) q[k / 32] |= uint32_t{1} << (k % 32);
    }
    if (k == 0) return remLen;
    dlen = HalveInPlace(scratch, dlen);
  }
}

int RkBigDivMod(RkBigInt* q, RkBigInt* r, const RkBigInt* a, const RkBigInt* b) {
  if ((q == nullptr && r == nullptr) || q == r || a == nullptr || b == nullptr) return -1;
  if (NegativeOperand(a) || NegativeOperand(b)) return -1;
  RkBigInt rem, quotient, scratch;
  const uint32_t n = a->length;
  if (BigReserve(&rem, n) != 0) return -1;
  if (BigReserve(&quotient, n) != 0 || BigReserve(&scratch, n + 1) != 0) {
    RkBigFree(&rem);
    RkBigFree(&quotient);
    return -1;
  }
  // A zero dividend or divisor skips the division, so both scratch results stay zero.
  if (a->length != 0 && b->length != 0) {
    for (uint32_t i = 0; i < n; ++i) rem.words[i] = a->words[i];
    const uint32_t len =
        WordsDivide(rem.words, n, b->words, b->length, quotient.words, scratch.words);
    BigSetLength(&rem, len);
    // The quotient never has more words than the dividend, so n words bound it.
    BigSetLength(&quotient, n);
  }
  RkBigFree(&scratch);
  if (q != nullptr) BigAdopt(q, &quotient);
  // BigAdopt leaves each adopted record zeroed, so the frees below release only a result that no
  // caller asked for.
  if (r != nullptr) BigAdopt(r, &rem);
  RkBigFree(&quotient);
  RkBigFree(&rem);
  return 0;
}

int RkBigModExp(RkBigInt* r, const RkBigInt* base, const RkBigInt* exponent,
                const RkBigInt* modulus) {
  if (r == nullptr || base == nullptr || exponent == nullptr || modulus == nullptr)
    return -1;
  if (NegativeOperand(base) || NegativeOperand(exponent) || NegativeOperand(modulus)) {
    return -1;
  }
  const uint32_t modBits = WordsBitLength(modulus->words, modulus->length);
  // A zero base, or a modulus of 0 or 1, gives 0 before the exponent is looked at, so 0^0 gives 0
  // here.
  if (base->length == 0 || modBits <= 1) {
    RkBigInt zero{};
    BigAdopt(r, &zero);
    return 0;
  }
  if (exponent->length == 0) return RkBigSetInt(r, 1);
  RkBigInt reduced{};
  // Reducing the base first keeps every factor below the modulus, so each product fits in 2n
  // words.
  if (RkBigDivMod(nullptr, &reduced, base, modulus) != 0) return -1;
  ExpWork w;
  const uint32_t n = modulus->length;
  // Each array needs 2n words for a product of two reduced values, plus one more word because
  // WordsDivide's scratch holds remLen + 1 words.
  if (2 * uint64_t{n} + 1 > RK_BIG_MAX_WORDS || !w.Allocate(2 * n + 1)) {
    RkBigFree(&reduced);
    return -1;
  }
  w.acc[0] = 1;
  uint32_t accLen = 1;
  uint32_t powerLen = reduced.length;
  for (uint32_t i = 0; i < powerLen; ++i) w.power[i] = reduced.words[i];
  RkBigFree(&reduced);
  const uint32_t expBits = WordsBitLength(exponent->words, exponent->length);
  // A base that is a multiple of the modulus leaves nothing to multiply.
  if (powerLen == 0) accLen = 0;
  for (uint32_t bit = 0; bit < expBits && powerLen != 0; ++bit) {
    // Exponent bits are read from the least significant up. The accumulator takes in the power for
    // each set bit, and power is squared for the next bit. Example: 3^5 mod 7 with exponent 101:
    // acc = 3, power becomes 2 and then 4, and finally acc = 3 * 4 mod 7 = 5.
    if ((exponent->words[bit / 32] >> (bit % 32)) & 1) {
      accLen = MulMod(w, w.acc, accLen, w.power, powerLen, modulus);
    }
    // The square after the top bit would never be used.
    if (bit + 1 < expBits)
      powerLen = MulMod(w, w.power, powerLen, w.power, powerLen, modulus);
  }
  RkBigInt result;
  if (BigReserve(&result, accLen) != 0) return -1;
  for (uint32_t i = 0; i < accLen; ++i) result.words[i] = w.acc[i];
  BigSetLength(&result, accLen);
  BigAdopt(r, &result);
  return 0;
}
