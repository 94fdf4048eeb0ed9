// Signature blocks for core bundles, made with a loaded private key.
#pragma once

#include <cstdint>
#include <vector>

#include "integrity/hash.h"
#include "integrity/rsa.h"

// Signs digest as signed at stamp. The signed block (bits/8 bytes) is
// 00 01 FF .. FF 00 followed by the stamp, CORE_BUNDLE_KIND, CORE_BUNDLE_FLAG
// and the digest; clients read only the last 42 bytes, and the fixed filling
// keeps m as long as the modulus allows. s = m^d mod n with RkBigModExp.
// Before returning, the block is verified with the key's public half, so a
// damaged key cannot make a bundle that clients refuse.
// 0 and the signature block in *out; -1 (out empty) when key is not a
// private key or the stamp lies outside its window; -2 an arithmetic failure;
// -3 the signature does not verify (a damaged key).
int SignDigest(std::vector<uint8_t>* out, const RkRSAKey* key, const RkDigest& digest,
               int64_t stamp);

// Fills out (zero-filled or freed) with the public half of key: the same
// identity and modulus, key type public. 0, or -1.
int PublicHalf(RkRSAKey* out, const RkRSAKey* key);
