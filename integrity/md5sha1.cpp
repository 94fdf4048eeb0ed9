/*
 * Hashes the same input with MD5 and SHA-1 side by side, keeping both contexts in one allocated
 * state, and ends with a digest holding the 16 MD5 bytes followed by the first 16 of the 20 SHA-1
 * bytes.
 */
#include <cstring>

#include "integrity/hash.h"
#include "integrity/hash_internal.h"

namespace {

struct Md5Sha1State {
  Md5Context md5;
  Sha1Context sha1;
};

int Md5Sha1Begin(RkHash* hash) {
  auto* s = static_cast<Md5Sha1State*>(HashStateAlloc(hash, sizeof(Md5Sha1State)));
  if (s == nullptr) return -3;
  Md5Start(&s->md5);
  Sha1Start(&s->sha1);
  return 0;
}

int Md5Sha1Update(RkHash* hash, const void* data, uint64_t length) {
  auto* s = static_cast<Md5Sha1State*>(hash->state);
  Md5Feed(&s->md5, static_cast<const uint8_t*>(data), length);
  Sha1Feed(&s->sha1, static_cast<const uint8_t*>(data), length);
  return 0;
}

int Md5Sha1End(RkDigest* digest, RkHash* hash) {
  auto* s = static_cast<Md5Sha1State*>(hash->state);
  uint8_t sha1[20];
  Md5Finish(&s->md5, digest->bytes);
  Sha1Finish(&s->sha1, sha1);
  // Only 16 SHA-1 bytes fit after the MD5 value in the digest.
  std::memcpy(digest->bytes + 16, sha1, 16);
  HashStateWipe(hash, sizeof(Md5Sha1State));
  return 0;
}

}  // namespace

const RkHashAlgorithm RkHashMD5SHA1 = {Md5Sha1Begin, Md5Sha1Update, Md5Sha1End};
