// RkLoadKey on any blob, public or private, with or without a decryption
// key. What it loads is checked against an independent reading of the
// blob: the modulus as OpenSSL reads the bytes, and for a private blob the
// private numbers decrypted with OpenSSL's AES-256-ECB under the CRC-32 of
// zlib, which decides alone whether the load may succeed. A failure leaves
// the record zero and nothing consumed.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/rsa_input.h"
#include "integrity/rsa.h"

namespace {

bool IsZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::vector<uint8_t> DecryptECB(const uint8_t* cipher, size_t count, const uint8_t* key) {
  std::vector<uint8_t> plain(count + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int produced = 0;
  int last = 0;
  FUZZ_CHECK(context != nullptr &&
             EVP_DecryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
             EVP_DecryptUpdate(context, plain.data(), &produced, cipher,
                               static_cast<int>(count)) == 1 &&
             EVP_DecryptFinal_ex(context, plain.data() + produced, &last) == 1);
  EVP_CIPHER_CTX_free(context);
  plain.resize(static_cast<size_t>(produced + last));
  return plain;
}

// A private blob whose header and length are acceptable: the load succeeds
// exactly when the CRC-32 of the decrypted numbers is the stored one, and
// then holds them.
void CheckPrivate(int status, const RkRSAKey& key, const fuzz::RsaInput& input,
                  uint32_t bits) {
  const size_t count = 7 * size_t{bits} / 16;
  const uint8_t* cipher = input.blob + RK_KEY_HEADER_SIZE + bits / 8;
  const std::vector<uint8_t> plain = DecryptECB(cipher, count, input.decryptionKey);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), plain.data(), static_cast<uInt>(plain.size())));
  const bool genuine = crc == BigEndian32(cipher + count + 16);
  FUZZ_CHECK(status == (genuine ? 0 : -5));
  if (!genuine) return;
  fuzz::CheckSameNumber(key.privateExponent, fuzz::Big(plain.data(), bits / 8));
  for (size_t i = 0; i < 5; ++i) {
    const uint8_t* at = plain.data() + bits / 8 + i * (bits / 16);
    fuzz::CheckSameNumber(key.privateNumbers[i], fuzz::Big(at, bits / 16));
  }
}

// What the header alone decides, read here from the blob's bytes.
void CheckAgainstBlob(int status, const RkRSAKey& key, uint64_t consumed,
                      const fuzz::RsaInput& input) {
  if (input.length < RK_KEY_HEADER_SIZE) {
    FUZZ_CHECK(status == -3);
    return;
  }
  const uint8_t* blob = input.blob;
  const uint32_t type = uint32_t{blob[0]} << 8 | blob[1];
  const uint32_t reserved = uint32_t{blob[2]} << 8 | blob[3];
  const uint32_t bits = BigEndian32(blob + 4);
  const bool isPrivate = type == RK_KEY_PRIVATE;
  const bool sizeAccepted = (type == RK_KEY_PUBLIC || type == RK_KEY_PRIVATE) &&
                            reserved == 0 && bits >= RK_RSA_MIN_BITS && bits % 16 == 0 &&
                            (!isPrivate || bits % 256 == 0);
  if (!sizeAccepted) {
    FUZZ_CHECK(status == -3);
    return;
  }
  if (isPrivate && input.decryptionKey == nullptr) {
    FUZZ_CHECK(status == -1);
    return;
  }
  const uint64_t size = isPrivate ? RkPrivateBlobSize(bits) : RkPublicBlobSize(bits);
  if (input.length < size) {
    FUZZ_CHECK(status == -3);
    return;
  }
  if (isPrivate) {
    CheckPrivate(status, key, input, bits);
  } else {
    FUZZ_CHECK(status == 0);
  }
  if (status != 0) return;
  FUZZ_CHECK(consumed == size);
  FUZZ_CHECK(key.keyType == type && key.bits == bits);
  fuzz::CheckSameNumber(key.modulus, fuzz::Big(blob + RK_KEY_HEADER_SIZE, bits / 8));
  // The name is taken only when a zero ends it within its field.
  if (std::memchr(blob + 32, 0, 16) != nullptr) {
    FUZZ_CHECK(std::memcmp(key.name, blob + 32, 16) == 0);
  } else {
    FUZZ_CHECK(IsZero(key.name, sizeof key.name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RsaInput input;
  if (!fuzz::SplitRsaInput(data, size, &input)) return 0;
  // A copy of exactly the blob's length, so that any read past it is caught
  // (an empty blob still has an address: a missing one is another case).
  const std::vector<uint8_t> blob(input.blob, input.blob + input.length);
  const uint8_t empty = 0;
  input.blob = blob.empty() ? &empty : blob.data();

  RkRSAKey key;
  std::memset(&key, 0x5A, sizeof key);  // the load must clear what was there
  uint64_t consumed = 12345;
  const int status =
      RkLoadKey(&key, &consumed, input.blob, input.length, input.decryptionKey);
  if (status != 0) {
    FUZZ_CHECK(IsZero(&key, sizeof key) && consumed == 0);
  }
  CheckAgainstBlob(status, key, consumed, input);
  FUZZ_CHECK(RkFreeKey(&key) == 0 && IsZero(&key, sizeof key));
  return 0;
}
