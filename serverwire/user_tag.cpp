/*
 * Turns a user ID into six lowercase hex digits: the first three bytes of the SHA-1 of the ID's
 * eight big-endian bytes.
 */
#include "serverwire/user_tag.h"

#include <cstdio>

#include "integrity/hash.h"

std::string UserTag(uint64_t user) {
  uint8_t bytes[8];
  // Most significant byte first.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(user >> (56 - 8 * i));
  RkHash hash{};
  RkDigest digest{};
  if (RkHashBegin(&hash, RkHashSHA1) != 0 || RkHashUpdate(&hash, bytes, 8) != 0 ||
      RkHashEnd(&digest, &hash) != 0) {
    return "?";
  }
  char tag[8];
  std::snprintf(tag, sizeof tag, "%02x%02x%02x", digest.bytes[0], digest.bytes[1],
                digest.bytes[2]);
  return tag;
}
