/*
 * Produces the 32-byte AES key from the operator's chosen source. A key file is used as the key
 * directly. Otherwise a passphrase is taken from a passphrase file, the environment variable, or
 * /dev/tty, in that order, and stretched with PBKDF2-HMAC-SHA256. Passphrases live in the
 * fixed-size Passphrase record, and temporary copies (file bytes, the terminal line) are wiped
 * with explicit_bzero before release. Terminal prompts switch echo off through EchoOff, which
 * restores the saved settings when the read ends.
 */
#include "tools/bundle/cli/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/bundle/cli/files.h"

namespace {

constexpr size_t kMaxPassphrase = 1024;

// A passphrase held in a fixed area that is wiped when it goes.
struct Passphrase {
  // length marks the end, not a terminator, since PBKDF2 is handed the length.
  std::array<char, kMaxPassphrase + 1> text{};
  size_t length = 0;
  ~Passphrase() { explicit_bzero(text.data(), text.size()); }
};

// The bytes up to the first line break (or all of them); false when there are
// none or too many.
bool TakeFirstLine(Passphrase* out, const uint8_t* data, size_t size) {
  // Both '\n' and '\r' end the line, so "pass\r\n" gives the 4 bytes "pass". A leading line break
  // makes the line empty and is rejected, as is anything over 1024 bytes.
  size_t n = 0;
  while (n < size && data[n] != '\n' && data[n] != '\r') ++n;
  if (n == 0 || n > kMaxPassphrase) return false;
  std::memcpy(out->text.data(), data, n);
  out->length = n;
  return true;
}

bool ReadSecretFile(const std::string& path, std::vector<uint8_t>* bytes,
                    std::string* error) {
  // Secret files are capped at 4096 bytes.
  return ReadWholeFile(path, 4096, bytes, error);
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeyFromFile(uint8_t key[32], const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadSecretFile(path, &bytes, error)) return false;
  size_t size = bytes.size();
  bool ok = false;
  // Exactly 32 bytes are taken raw, even if they look like hex. Any other size has trailing line
  // breaks trimmed, but never below 64 bytes, and must then be exactly 64 hex digits; a 65-byte
  // file ending in '\n' qualifies.
  if (size == 32) {
    std::memcpy(key, bytes.data(), 32);
    ok = true;
  } else {
    while (size > 64 && (bytes[size - 1] == '\n' || bytes[size - 1] == '\r')) --size;
    ok = size == 64;
    // Each pair of digits gives one byte, high digit first: "a0" becomes 0xa0. The loop stops at
    // the first invalid digit.
    for (size_t i = 0; ok && i < 32; ++i) {
      const int high = HexValue(bytes[2 * i]), low = HexValue(bytes[2 * i + 1]);
      ok = high >= 0 && low >= 0;
      key[i] = static_cast<uint8_t>(high << 4 | (low & 15));
    }
  }
  // Wipes the whole buffer, trimmed line breaks included, whether or not parsing succeeded.
  explicit_bzero(bytes.data(), bytes.size());
  if (!ok) *error = path + " does not hold a key: 32 bytes, or 64 hexadecimal digits";
  return ok;
}

// Restores the terminal's settings when the prompt is done.
struct EchoOff {
  int fd;
  termios saved{};
  bool changed = false;
  // If the terminal settings cannot be read or changed, changed stays false and the prompt goes
  // ahead with echo on. TCSAFLUSH also discards any input not yet read.
  explicit EchoOff(int f) : fd(f) {
    if (tcgetattr(fd, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    changed = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (changed) tcsetattr(fd, TCSAFLUSH, &saved);
  }
};

bool AskLine(int tty, const char* prompt, Passphrase* out) {
  if (write(tty, prompt, std::strlen(prompt)) < 0) return false;
  // Two bytes longer than the limit, so that an over-long line reaches n = 1025 or more and
  // TakeFirstLine rejects it. Characters past the array are read and dropped so the whole line is
  // still consumed.
  char line[kMaxPassphrase + 2];
  size_t n = 0;
  bool ok = true;
  {
    EchoOff quiet(tty);
    char c;
    while (true) {
      const ssize_t got = read(tty, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      // End of input also ends the line; an immediate end gives n = 0, which TakeFirstLine
      // rejects.
      if (got <= 0 || c == '\n' || c == '\r') break;
      if (n < sizeof line) line[n++] = c;
    }
  }
  // Echo was off, so the operator's Enter did not show; this moves the terminal to a new line.
  if (write(tty, "\n", 1) < 0) ok = false;
  // The loop stopped at any line break, so TakeFirstLine only checks the length and copies.
  ok = ok && TakeFirstLine(out, reinterpret_cast<uint8_t*>(line), n);
  explicit_bzero(line, sizeof line);
  return ok;
}

bool AskOnTerminal(Passphrase* out, bool confirm, std::string* error) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    *error = std::string("no passphrase: give --passphrase-file, --key-file or ") +
             kPassphraseVariable + ", or run on a terminal";
    return false;
  }
  bool ok = AskLine(tty, "Passphrase: ", out);
  if (!ok) *error = "no passphrase given (or longer than 1024 bytes)";
  if (ok && confirm) {
    // again is its own Passphrase, so it is wiped when it goes too.
    Passphrase again;
    ok = AskLine(tty, "Passphrase again: ", &again) && again.length == out->length &&
         std::memcmp(again.text.data(), out->text.data(), out->length) == 0;
    if (!ok) *error = "the two passphrases differ";
  }
  close(tty);
  return ok;
}

bool ObtainPassphrase(Passphrase* out, const KeySource& source, bool confirm,
                      std::string* error) {
  if (!source.passphraseFile.empty()) {
    std::vector<uint8_t> bytes;
    if (!ReadSecretFile(source.passphraseFile, &bytes, error)) return false;
    const bool ok = TakeFirstLine(out, bytes.data(), bytes.size());
    explicit_bzero(bytes.data(), bytes.size());
    if (!ok)
      *error = source.passphraseFile + ": the first line must hold 1 to 1024 bytes";
    return ok;
  }
  // Consulted only when no passphrase file was given. A value containing a line break contributes
  // only its first line.
  if (const char* text = std::getenv(kPassphraseVariable)) {
    const bool ok =
        TakeFirstLine(out, reinterpret_cast<const uint8_t*>(text), strlen(text));
    if (!ok) *error = std::string(kPassphraseVariable) + " must hold 1 to 1024 bytes";
    return ok;
  }
  return AskOnTerminal(out, confirm, error);
}

}  // namespace

EncryptionKey::~EncryptionKey() {
  explicit_bzero(bytes, sizeof bytes);
}

bool ObtainEncryptionKey(EncryptionKey* key, const KeySource& source,
                         const uint8_t salt[16], bool confirm, std::string* error) {
  // Both options together are rejected rather than one being preferred.
  if (!source.keyFile.empty() && !source.passphraseFile.empty()) {
    *error = "give either --key-file or --passphrase-file, not both";
    return false;
  }
  if (!source.keyFile.empty()) return KeyFromFile(key->bytes, source.keyFile, error);
  Passphrase passphrase;
  if (!ObtainPassphrase(&passphrase, source, confirm, error)) return false;
  // The 16-byte salt comes from the caller (the blob's IV field); 600,000 rounds write 32 bytes
  // straight into key->bytes.
  if (PKCS5_PBKDF2_HMAC(passphrase.text.data(), static_cast<int>(passphrase.length), salt,
                        16, kPassphraseRounds, EVP_sha256(), 32, key->bytes) != 1) {
    *error = "cannot derive a key from the passphrase";
    return false;
  }
  return true;
}
