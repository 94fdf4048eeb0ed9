// One signature verification with a 1,024-bit key, next to OpenSSL's raw
// public-key operation on the same numbers for scale (ours reduces by binary
// long division after every product, by design).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "integrity/rsa.h"

namespace {

// Appends the low bytes of v, most significant first; PutBE(x, 1024, 4) appends 00 00 04 00.
void PutBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds one key and one matching signature with OpenSSL. n, e and s stay for the OpenSSL timing,
// and the two byte forms serve the loader and verifier.
struct Signed {
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  BIGNUM* s = BN_new();
  std::vector<uint8_t> publicBlob;
  std::vector<uint8_t> signatureBlock;

  Signed() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
    EVP_PKEY_generate(ctx, &pkey);
    BIGNUM *n0 = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n0);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    BN_copy(n, n0);
    BN_set_word(e, RK_RSA_PUBLIC_EXPONENT);

    // The first 24 bytes, type through keyId, are shared with the signature block, which must
    // carry the same size, validFrom and keyId as the key.
    std::vector<uint8_t> header;
    PutBE(header, RK_KEY_PUBLIC, 2);
    PutBE(header, 0, 2);
    PutBE(header, 1024, 4);
    PutBE(header, 1000, 8);  // validFrom
    PutBE(header, 77, 8);    // keyId
    publicBlob = header;
    PutBE(publicBlob, 2000, 8);  // validUntil
    // Growing to 48 zero-fills the name field, so the loaded name is empty; growing to 176 leaves
    // room for the 128-byte modulus.
    publicBlob.resize(48);
    publicBlob.resize(176);
    BN_bn2binpad(n, publicBlob.data() + 48, 128);

    // The block is 86 zero bytes, then stamp 1500 (inside 1000 .. 2000), kind 5, flag 0xCC and 32
    // bytes of 0x5A as the digest: 86 + 8 + 1 + 1 + 32 = 128. The leading zeros keep m below n and
    // within size - 8 bits.
    std::vector<uint8_t> m(128 - 42, 0);
    PutBE(m, 1500, 8);
    m.push_back(5);
    m.push_back(0xCC);
    m.resize(128, 0x5A);
    BIGNUM* bm = BN_bin2bn(m.data(), 128, nullptr);
    BN_CTX* bn = BN_CTX_new();
    BN_mod_exp(s, bm, d, n, bn);

    PutBE(signatureBlock, RK_SIGNATURE_BLOCK, 2);
    // Skips the key type and reuses reserved, size, validFrom and keyId.
    signatureBlock.insert(signatureBlock.end(), header.begin() + 2, header.end());
    PutBE(signatureBlock, 0, 8);  // not examined
    signatureBlock.push_back(5);
    signatureBlock.push_back(0xCC);
    // 34 header bytes plus the 128-byte s.
    signatureBlock.resize(162);
    BN_bn2binpad(s, signatureBlock.data() + 34, 128);

    BN_CTX_free(bn);
    BN_free(bm);
    BN_clear_free(d);
    BN_free(n0);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
  }
};

const Signed& Fixture() {
  // Built once, on first use, so key generation stays outside both timed loops.
  static const Signed fixture;
  return fixture;
}

// The key loads once. Each iteration loads, verifies and frees the signature, so parsing is timed
// along with the arithmetic.
void BM_VerifySignature(benchmark::State& state) {
  const Signed& f = Fixture();
  RkRSAKey key{};
  uint64_t consumed = 0;
  if (RkLoadKey(&key, &consumed, f.publicBlob.data(), f.publicBlob.size(), nullptr) !=
      0) {
    state.SkipWithError("key does not load");
    return;
  }
  for (auto _ : state) {
    RkSignature signature{};
    RkDigest digest;
    TimeValue stamp;
    uint8_t kind, flag;
    RkLoadSignature(&signature, &consumed, f.signatureBlock.data(),
                    f.signatureBlock.size());
    if (RkVerifySignature(&digest, &stamp, &kind, &flag, &signature, &key) != 0) {
      state.SkipWithError("signature does not verify");
    }
    RkFreeSignature(&signature);
    benchmark::DoNotOptimize(digest);
  }
  RkFreeKey(&key);
}

// Times only s^e mod n, with no parsing or checks.
void BM_OpenSSLPublicOperation(benchmark::State& state) {
  const Signed& f = Fixture();
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* m = BN_new();
  for (auto _ : state) {
    BN_mod_exp(m, f.s, f.e, f.n, bn);
    benchmark::DoNotOptimize(m);
  }
  BN_free(m);
  BN_CTX_free(bn);
}

BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSLPublicOperation)->Unit(benchmark::kMicrosecond);

}  // namespace
