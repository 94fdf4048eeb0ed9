/*
 * Implements the sign command. It reads the private key blob and checks its header before any
 * passphrase is asked, then reads the executable. It obtains the AES key using the salt kept in
 * the blob's initialisation-vector field, then decrypts and loads the RSA key and checks that the
 * key is valid at the current second. With that key it builds a core bundle and writes it durably
 * under a name made from the core number. Every failure becomes a one-line message through Fail,
 * and LoadFailure and SignFailure turn loader and bundle-maker statuses into readable text.
 */
#include <cstdio>

#include "cores/bundle/bundle_format.h"
#include "integrity/rsa.h"
#include "runtime/bytes.h"
#include "tools/bundle/bundle_write.h"
#include "tools/bundle/cli/files.h"
#include "tools/bundle/cli/secret.h"
#include "tools/bundle/cli/tool.h"
#include "tools/bundle/key_blob.h"

namespace {

// Size caps passed to ReadWholeFile: 1,048,576 bytes for a key blob and 1,073,741,824 bytes for an
// executable, both checked against fstat before any buffer is allocated.
constexpr uint64_t kMaxKeyFile = 1 << 20;
constexpr uint64_t kMaxExecutable = 1ull << 30;

// A loaded key, wiped and released when it goes.
struct LoadedKey {
  // Zero-initialised so the destructor hands RkFreeKey a defined value even when RkLoadKey is
  // never reached or fails; copying is deleted so the key is released only once.
  RkRSAKey key{};
  LoadedKey() = default;
  LoadedKey(const LoadedKey&) = delete;
  LoadedKey& operator=(const LoadedKey&) = delete;
  ~LoadedKey() { RkFreeKey(&key); }
};

// Why blob cannot be a private key blob, judged from its header alone
// before any passphrase is asked; empty when it may be one.
std::string PrivateBlobProblem(const std::string& path,
                               const std::vector<uint8_t>& blob) {
  if (blob.size() < RK_KEY_HEADER_SIZE) return path + " is not a key blob (too short)";
  uint16_t type = 0;
  uint32_t bits = 0;
  // Same layout that Header in key_blob.cpp writes: the type as big-endian 16 bits at offset 0 and
  // the modulus size as big-endian 32 bits at offset 4.
  LoadBE16(&type, blob.data());
  LoadBE32(&bits, blob.data() + 4);
  if (type == RK_KEY_PUBLIC)
    return path + " is a public key; signing needs the private key";
  if (type != RK_KEY_PRIVATE) return path + " is not a private key blob";
  // The blob must reach the end of the 16-byte IV field, because RunSign reads the salt from there
  // before RkLoadKey checks anything; for 1024 bits the field starts at 48 + 9*1024/16 = 624, so
  // at least 640 bytes are needed.
  if (blob.size() < PrivateBlobIvOffset(bits) + 16) {
    return path + " is damaged: too short for a " + std::to_string(bits) +
           "-bit private key";
  }
  return "";
}

// Turns a non-zero RkLoadKey status into a message: -5 is reported as a failed unlock, -3 as a
// malformed blob, and any other status generically.
std::string LoadFailure(const std::string& path, int status) {
  switch (status) {
    case -5:
      return "cannot unlock " + path +
             ": wrong passphrase or key file, or the file is damaged";
    case -3:
      return path + " is not a valid private key blob (damaged?)";
    default:
      return "cannot load the private key from " + path;
  }
}

// Turns a non-zero MakeCoreBundle status into a message; only -1 and -3 get their own wording.
std::string SignFailure(int status) {
  switch (status) {
    case -1:
      return "cannot compress the executable";
    case -3:
      return "the private key is damaged: its signature does not verify";
    default:
      return "signing failed";
  }
}

}  // namespace

int RunSign(const CommandLine& line) {
  const std::string& privatePath = line.arguments[0];
  const std::string& executablePath = line.arguments[1];
  uint64_t core = 0;
  // Limited to 32 bits because the value is later cast to unsigned to form the bundle's file name.
  if (!ParseNumber(line.arguments[2], 16, UINT32_MAX, &core)) {
    return Fail("CORE is the core number in hexadecimal (up to ffffffff), not " +
                line.arguments[2]);
  }
  std::string error;
  std::vector<uint8_t> blob, executable;
  if (!ReadWholeFile(privatePath, kMaxKeyFile, &blob, &error)) return Fail(error);
  // Checked before the executable is read and before any passphrase prompt, so a public or
  // malformed blob fails at once.
  const std::string problem = PrivateBlobProblem(privatePath, blob);
  if (!problem.empty()) return Fail(problem);
  if (!ReadWholeFile(executablePath, kMaxExecutable, &executable, &error))
    return Fail(error);
  if (executable.empty()) return Fail(executablePath + " is empty");

  uint32_t bits = 0;
  // Safe to read again: PrivateBlobProblem already proved the blob is long enough for the header
  // and for the salt at the IV offset.
  LoadBE32(&bits, blob.data() + 4);
  EncryptionKey secret;
  const KeySource source{OptionOr(line, "--key-file", ""),
                         OptionOr(line, "--passphrase-file", "")};
  const uint8_t* salt = blob.data() + PrivateBlobIvOffset(bits);
  // confirm is false, so the passphrase is asked only once; a wrong one surfaces later as a load
  // failure (-5).
  if (!ObtainEncryptionKey(&secret, source, salt, false, &error)) return Fail(error);
  LoadedKey loaded;
  uint64_t consumed = 0;
  const int status =
      RkLoadKey(&loaded.key, &consumed, blob.data(), blob.size(), secret.bytes);
  if (status != 0) return Fail(LoadFailure(privatePath, status));

  const RkRSAKey& key = loaded.key;
  const int64_t now = NowSeconds();
  // Both ends of the window are inclusive. The same now is passed to MakeCoreBundle, so the stamp
  // in the bundle is the second that was checked.
  if (now < key.validFrom || now > key.validUntil) {
    return Fail("the key is not valid now: it is valid from " + DateText(key.validFrom) +
                " until " + DateText(key.validUntil));
  }
  std::vector<uint8_t> bundle;
  const int made =
      MakeCoreBundle(&bundle, executable.data(), executable.size(), &key, now);
  if (made != 0) return Fail(SignFailure(made));

  // snprintf truncates rather than overflows if the formatted name exceeds 31 characters.
  char name[32];
  std::snprintf(name, sizeof name, CORE_BUNDLE_NAME_FORMAT, static_cast<unsigned>(core));
  const std::string path = OptionOr(line, "--output-dir", ".") + "/" + name;
  // replace is true, so an existing bundle of the same name is swapped for the new one atomically.
  if (!WriteFileDurably(path, bundle, 0644, true, &error)) return Fail(error);
  std::printf(
      "%s: core %llx, %zu bytes packed into %llu, signed with key %016llx at %s\n",
      path.c_str(), static_cast<unsigned long long>(core), executable.size(),
      static_cast<unsigned long long>(bundle.size()),
      static_cast<unsigned long long>(key.keyId), DateText(now).c_str());
  return 0;
}
