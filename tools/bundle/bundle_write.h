// Making a core bundle (layout in cores/bundle/bundle_format.h) from a core
// executable and a loaded private key.
#pragma once

#include <cstdint>
#include <vector>

#include "integrity/rsa.h"

// The bzip2 block size bundles are compressed with (units of 100,000 bytes).
inline constexpr int32_t CORE_BUNDLE_BLOCK_SIZE = 9;

// Compresses the size bytes of executable as one bzip2 stream, signs the
// RkHashMD5SHA1 digest of the compressed bytes with key as signed at stamp,
// and lays out header, data and signature block. 0 and the bundle in *out;
// -1 (out empty) when compression or hashing fails; else SignDigest's code.
int MakeCoreBundle(std::vector<uint8_t>* out, const uint8_t* executable, uint64_t size,
                   const RkRSAKey* key, int64_t stamp);
