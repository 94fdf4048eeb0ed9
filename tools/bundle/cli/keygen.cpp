/*
 * Generates RSA key pairs with OpenSSL's EVP interface and exports them as fixed-width big-endian
 * bytes in the order GeneratedKey documents. GenerateKeyPair sets the public exponent to
 * RK_RSA_PUBLIC_EXPONENT, generates the key, and confirms that the exponent came out as asked. It
 * then appends n to modulus and d, p, q, d mod (p-1), d mod (q-1) and q^-1 mod p to
 * privateNumbers. Each temporary BIGNUM is released through BN_clear_free.
 */
#include "tools/bundle/cli/keygen.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <string.h>

#include <memory>

#include "integrity/rsa.h"

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Appends the named number of key as exactly width big-endian bytes.
bool AppendNumber(std::vector<uint8_t>* out, const EVP_PKEY* key, const char* name,
                  size_t width) {
  // BN_bn2binpad left-pads with zeros and returns -1 when the number does not fit in width, so an
  // oversized number fails instead of being truncated; a 1024-bit p, for example, fills 64 bytes.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  BnPtr number(raw, BN_clear_free);
  const size_t at = out->size();
  out->resize(at + width);
  return BN_bn2binpad(number.get(), out->data() + at, static_cast<int>(width)) ==
         static_cast<int>(width);
}

// The public blob stores only the modulus, so a key is accepted only if its exponent equals the
// built-in one.
bool ExponentIsBuiltIn(const EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) return false;
  BnPtr e(raw, BN_clear_free);
  return BN_is_word(e.get(), RK_RSA_PUBLIC_EXPONENT);
}

}  // namespace

GeneratedKey::~GeneratedKey() {
  // Wipes size bytes, which covers all the private data because GenerateKeyPair reserves the
  // capacity up front.
  explicit_bzero(privateNumbers.data(), privateNumbers.size());
}

bool GenerateKeyPair(uint32_t bits, GeneratedKey* out, std::string* error) {
  CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
  BnPtr e(BN_new(), BN_clear_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || !e || BN_set_word(e.get(), RK_RSA_PUBLIC_EXPONENT) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    *error = "key generation failed";
    return false;
  }
  PkeyPtr key(raw, EVP_PKEY_free);
  // For 1024 bits, full is 128 and half is 64, so privateNumbers ends at 128 + 5*64 = 448 bytes,
  // which equals 7*1024/16.
  const size_t full = bits / 8, half = bits / 16;
  // Reserved whole, so that no growing leaves a copy of a private number in
  // released memory.
  out->privateNumbers.reserve(full + 5 * half);
  const bool ok =
      ExponentIsBuiltIn(key.get()) &&
      AppendNumber(&out->modulus, key.get(), OSSL_PKEY_PARAM_RSA_N, full) &&
      AppendNumber(&out->privateNumbers, key.get(), OSSL_PKEY_PARAM_RSA_D, full) &&
      AppendNumber(&out->privateNumbers, key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half) &&
      AppendNumber(&out->privateNumbers, key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half) &&
      AppendNumber(&out->privateNumbers, key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1,
                   half) &&
      AppendNumber(&out->privateNumbers, key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2,
                   half) &&
      AppendNumber(&out->privateNumbers, key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                   half);
  if (!ok) *error = "the generated key does not have the expected form";
  return ok;
}

bool RandomBytes(uint8_t* out, size_t count) {
  // count is narrowed to int because RAND_bytes takes an int length.
  return RAND_bytes(out, static_cast<int>(count)) == 1;
}
