// RSA key generation for the bundle tool, with OpenSSL's prime generation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh key pair as fixed-width big-endian numbers. The private numbers are
// wiped when the record goes.
struct GeneratedKey {
  std::vector<uint8_t> modulus;         // bits/8 bytes
  std::vector<uint8_t> privateNumbers;  // d (bits/8), then p, q, d mod (p-1),
                                        // d mod (q-1), q^-1 mod p (bits/16 each)
  GeneratedKey() = default;
  GeneratedKey(const GeneratedKey&) = delete;
  GeneratedKey& operator=(const GeneratedKey&) = delete;
  ~GeneratedKey();
};

// Generates a two-prime RSA key of bits bits with the built-in public
// exponent. false and a message on failure.
bool GenerateKeyPair(uint32_t bits, GeneratedKey* out, std::string* error);

// count bytes from OpenSSL's random generator; false on failure.
bool RandomBytes(uint8_t* out, size_t count);
