// How the RSA targets read their input: a flag byte whose lowest bit says
// that a 32-byte AES-256 decryption key follows, then a key blob, then (for
// the signature target) a signature block right behind the bytes the key
// occupies. OpenSSL's big numbers serve as the independent oracle.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "integrity/bigint.h"

namespace fuzz {

inline constexpr size_t kDecryptionKeySize = 32;

struct RsaInput {
  const uint8_t* decryptionKey = nullptr;  // missing unless the flag asks for it
  const uint8_t* blob = nullptr;
  size_t length = 0;
};

// false when the input is too short for its flag byte and key.
inline bool SplitRsaInput(const uint8_t* data, size_t size, RsaInput* input) {
  if (size < 1) return false;
  const bool withKey = (data[0] & 1) != 0;
  const size_t head = 1 + (withKey ? kDecryptionKeySize : 0);
  if (size < head) return false;
  input->decryptionKey = withKey ? data + 1 : nullptr;
  input->blob = data + head;
  input->length = size - head;
  return true;
}

// Owns an OpenSSL number.
struct Big {
  BIGNUM* n = BN_new();
  Big() { FUZZ_CHECK(n != nullptr); }
  Big(const uint8_t* bytes, size_t count) : Big() {
    FUZZ_CHECK(BN_bin2bn(bytes, static_cast<int>(count), n) != nullptr);
  }
  ~Big() { BN_clear_free(n); }
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
};

// The project's number as OpenSSL's, through its own big-endian bytes.
inline void CheckSameNumber(const RkBigInt& ours, const Big& expected) {
  const size_t bytes = static_cast<size_t>(BN_num_bytes(expected.n));
  std::vector<uint8_t> want(bytes + 1);
  BN_bn2binpad(expected.n, want.data(), static_cast<int>(want.size()));
  std::vector<uint8_t> got(want.size(), 0xEE);
  const auto bits = static_cast<uint32_t>(8 * got.size());
  FUZZ_CHECK(RkBigToBytes(got.data(), &ours, bits, bits) == 0);
  FUZZ_CHECK(got == want);
}

}  // namespace fuzz
