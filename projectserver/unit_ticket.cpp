#include "projectserver/unit_ticket.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "integrity/hash.h"

namespace {

constexpr char kMagic[4] = {'T', 'V', 'X', 'T'};
constexpr uint32_t kFormat = 1;
constexpr size_t kSecretAt = 16;
constexpr size_t kSecretSize = 16;

void PutBE(std::string* out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    (*out)[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

uint64_t GetBE(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(in[at + i]);
  return value;
}

// SHA-1 of the secret: one-way, so a copy of the store does not hand out
// working tickets.
std::string Digest(std::string_view secret) {
  RkHash hash{};
  RkDigest digest{};
  if (RkHashBegin(&hash, RkHashSHA1) != 0 ||
      RkHashUpdate(&hash, secret.data(), secret.size()) != 0 ||
      RkHashEnd(&digest, &hash) != 0) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(digest.bytes), 20);
}

}  // namespace

std::string MakeTicket(uint64_t unit, std::string* bytes, std::string* digest) {
  bytes->assign(kTicketSize, '\0');
  digest->clear();
  std::memcpy(bytes->data(), kMagic, sizeof kMagic);
  PutBE(bytes, 4, kFormat, 4);
  PutBE(bytes, 8, unit, 8);
  size_t got = 0;
  while (got < kSecretSize) {
    const ssize_t n = getrandom(bytes->data() + kSecretAt + got, kSecretSize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bytes->clear();
      return std::string("no random bytes from the kernel: ") + std::strerror(errno);
    }
    got += static_cast<size_t>(n);
  }
  *digest = Digest(std::string_view(*bytes).substr(kSecretAt, kSecretSize));
  if (digest->empty()) {
    bytes->clear();
    return "the ticket's digest failed";
  }
  return "";
}

bool ReadTicket(std::string_view result, Ticket* ticket) {
  if (result.size() < kTicketSize || std::memcmp(result.data(), kMagic, 4) != 0 ||
      GetBE(result, 4, 4) != kFormat) {
    return false;
  }
  ticket->unit = GetBE(result, 8, 8);
  ticket->digest = Digest(result.substr(kSecretAt, kSecretSize));
  return !ticket->digest.empty();
}
