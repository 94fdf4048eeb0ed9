// The core bundle "Core_%x.tvx": one bzip2-compressed core executable and an
// RSA signature over it. All numbers big-endian:
//
//   0    4    magic CORE_BUNDLE_MAGIC
//   4    12   not examined (zero)
//   16   8    L: length of the compressed data
//   24   8    S: length of the signature block
//   32   480  not examined (zero)
//   512  L    the executable as one bzip2 stream
//   512+L S   signature block (integrity/rsa.h)
//
// A bundle is genuine when its signature block names the trusted public key,
// verifies under it, and its signed block carries kind CORE_BUNDLE_KIND, flag
// CORE_BUNDLE_FLAG and the RkHashMD5SHA1 digest of the L data bytes.
#pragma once

#include <cstdint>

inline constexpr uint32_t CORE_BUNDLE_MAGIC = 0xDEAF0FAD;
inline constexpr uint64_t CORE_BUNDLE_HEADER_SIZE = 512;
inline constexpr uint64_t CORE_BUNDLE_DATA_LENGTH_AT = 16;
inline constexpr uint64_t CORE_BUNDLE_SIGNATURE_LENGTH_AT = 24;
inline constexpr uint8_t CORE_BUNDLE_KIND = 5;
inline constexpr uint8_t CORE_BUNDLE_FLAG = 0xCC;

// The printf format of a bundle's file name, from the core number.
inline constexpr const char* CORE_BUNDLE_NAME_FORMAT = "Core_%x.tvx";
