// The 32-byte key that encrypts a private key blob's numbers (AES-256), from
// the one source the operator chose, in this order:
//
//   --key-file FILE         FILE holds the key itself: 32 bytes, or 64
//                           hexadecimal digits and an optional line break
//   --passphrase-file FILE  the first line of FILE is a passphrase
//   TVX_BUNDLE_PASSPHRASE   this environment variable holds a passphrase
//   the terminal            the passphrase is asked on /dev/tty without echo
//
// A passphrase never comes on the command line, where any user could read it
// in the process list. It becomes the key through PBKDF2-HMAC-SHA256 with
// kPassphraseRounds rounds and a 16-byte salt that the private blob keeps in
// its initialisation-vector field (ECB leaves that field unused). Passphrase
// bytes are wiped once the key is derived; the key is never printed.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kPassphraseRounds = 600000;
inline constexpr const char* kPassphraseVariable = "TVX_BUNDLE_PASSPHRASE";

// The derived or read key, wiped when it goes.
struct EncryptionKey {
  uint8_t bytes[32] = {};
  EncryptionKey() = default;
  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;
  ~EncryptionKey();
};

struct KeySource {
  std::string keyFile;         // empty: not chosen
  std::string passphraseFile;  // empty: not chosen
};

// Fills key. When the passphrase is asked on the terminal and confirm is set
// it is asked twice and must match. false and a message on any failure.
bool ObtainEncryptionKey(EncryptionKey* key, const KeySource& source,
                         const uint8_t salt[16], bool confirm, std::string* error);
