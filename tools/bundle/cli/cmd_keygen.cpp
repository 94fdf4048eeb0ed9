/*
 * Makes a new signing key pair for the bundle tool. Options and target paths are checked first,
 * then a random salt and an encryption key are obtained, the pair is generated, the private half
 * is encrypted into one blob and the public half put into another. Both blobs are loaded back and
 * used for one signature before anything is written; the private file is written first and
 * unlinked again if the public one cannot be written.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "integrity/rsa.h"
#include "tools/bundle/bundle_sign.h"
#include "tools/bundle/cli/files.h"
#include "tools/bundle/cli/keygen.h"
#include "tools/bundle/cli/secret.h"
#include "tools/bundle/cli/tool.h"
#include "tools/bundle/key_blob.h"

namespace {

constexpr uint32_t kKeyBits = 1024;
// Bounds the key's life: 36500 × 86400 = 3,153,600,000 seconds past now at most.
constexpr uint64_t kMaxDays = 36500;

// Fills the identity from the options; an error message, or empty.
std::string ReadIdentity(const CommandLine& line, KeyIdentity* identity) {
  const std::string name = OptionOr(line, "--name", "tarvex");
  // The length must leave room for the terminating NUL that is copied along with the name.
  if (name.empty() || name.size() >= sizeof identity->name) {
    return "--name takes 1 to 15 characters";
  }
  for (char c : name) {
    // Only 0x20 (space) to 0x7E, the printable ASCII range, is allowed.
    if (c < 0x20 || c > 0x7E) return "--name takes printable ASCII characters only";
  }
  std::memcpy(identity->name, name.c_str(), name.size() + 1);

  uint64_t days = 0;
  // Base 10 with 36500 as the upper bound; zero days is refused separately.
  if (!ParseNumber(OptionOr(line, "--days", "3650"), 10, kMaxDays, &days) || days == 0) {
    return "--days takes a number of days from 1 to 36500";
  }
  const auto keyIdText = line.options.find("--key-id");
  if (keyIdText != line.options.end()) {
    if (!ParseNumber(keyIdText->second, 16, UINT64_MAX, &identity->keyId) ||
        identity->keyId == 0) {
      return "--key-id takes a non-zero hexadecimal number of up to 16 digits";
    }
  }
  // Without --key-id a random id is drawn, and drawn again while it is zero, since zero is refused
  // as an id.
  while (identity->keyId == 0) {
    if (!RandomBytes(reinterpret_cast<uint8_t*>(&identity->keyId), 8)) {
      return "no random numbers";
    }
  }
  identity->bits = kKeyBits;
  identity->validFrom = NowSeconds();
  // For the default 3650 days, validUntil is 315,360,000 seconds after now.
  identity->validUntil = identity->validFrom + static_cast<int64_t>(days) * 86400;
  return "";
}

// Loads both blobs back and signs once, so that a pair that would not work
// is never written.
bool PairWorks(const std::vector<uint8_t>& publicBlob,
               const std::vector<uint8_t>& privateBlob, const EncryptionKey& key,
               int64_t stamp) {
  RkRSAKey publicKey{}, privateKey{};
  uint64_t consumed = 0;
  std::vector<uint8_t> signature;
  RkDigest probe{};
  // Any fixed digest serves; only whether signing and its built-in verify succeed matters.
  std::memset(probe.bytes, 0xA5, sizeof probe.bytes);
  // The public blob loads with no encryption key and the private one with key; the modulus
  // comparison catches blobs from different pairs, and SignDigest at validFrom lies inside its
  // inclusive window.
  const bool ok = RkLoadKey(&publicKey, &consumed, publicBlob.data(), publicBlob.size(),
                            nullptr) == 0 &&
                  RkLoadKey(&privateKey, &consumed, privateBlob.data(),
                            privateBlob.size(), key.bytes) == 0 &&
                  RkBigCompareMagnitude(&publicKey.modulus, &privateKey.modulus) == 0 &&
                  SignDigest(&signature, &privateKey, probe, stamp) == 0;
  RkFreeKey(&publicKey);
  RkFreeKey(&privateKey);
  return ok;
}

}  // namespace

int RunKeygen(const CommandLine& line) {
  // Both positional arguments are indexed unchecked, so the caller must supply two.
  const std::string& publicPath = line.arguments[0];
  const std::string& privatePath = line.arguments[1];
  KeyIdentity identity{};
  const std::string problem = ReadIdentity(line, &identity);
  if (!problem.empty()) return Fail(problem);
  if (publicPath == privatePath) return Fail("the public and private files must differ");
  // These checks come before any key is made, so a bad command line or an existing file costs
  // nothing, and an existing file is never replaced.
  for (const std::string& path : {publicPath, privatePath}) {
    if (PathExists(path)) return Fail("will not overwrite " + path);
  }

  uint8_t salt[16];
  EncryptionKey key;
  std::string error;
  // A fresh salt per key, used both in obtaining the encryption key and in the private blob.
  if (!RandomBytes(salt, sizeof salt)) return Fail("no random numbers");
  const KeySource source{OptionOr(line, "--key-file", ""),
                         OptionOr(line, "--passphrase-file", "")};
  if (!ObtainEncryptionKey(&key, source, salt, true, &error)) return Fail(error);

  GeneratedKey pair;
  if (!GenerateKeyPair(identity.bits, &pair, &error)) return Fail(error);
  std::vector<uint8_t> privateBlob;
  if (MakePrivateBlob(&privateBlob, identity, pair.modulus.data(),
                      pair.privateNumbers.data(), key.bytes, salt) != 0) {
    return Fail("cannot encrypt the private key");
  }
  const std::vector<uint8_t> publicBlob = MakePublicBlob(identity, pair.modulus.data());
  if (!PairWorks(publicBlob, privateBlob, key, identity.validFrom)) {
    return Fail("the new key pair failed its own check; nothing written");
  }
  // The private blob is written first, readable by its owner only (0600); the public one gets
  // 0644.
  if (!WriteFileDurably(privatePath, privateBlob, 0600, false, &error))
    return Fail(error);
  if (!WriteFileDurably(publicPath, publicBlob, 0644, false, &error)) {
    // Removing the private file keeps a private key from being left without its public half.
    unlink(privatePath.c_str());
    return Fail(error + " (the private key was not kept either)");
  }
  std::printf("Key pair made: key id %016llx, name \"%s\", %u bits\n",
              static_cast<unsigned long long>(identity.keyId), identity.name,
              identity.bits);
  std::printf("valid from %s until %s\n", DateText(identity.validFrom).c_str(),
              DateText(identity.validUntil).c_str());
  std::printf("public key:  %s (%zu bytes)\n", publicPath.c_str(), publicBlob.size());
  std::printf("private key: %s (%zu bytes, readable by its owner only)\n",
              privatePath.c_str(), privateBlob.size());
  return 0;
}
