/*
 * Builds and reads the tickets of a hand-out. MakeTicket writes the magic, format, unit number and
 * kernel random bytes, then hands back only the SHA-1 of the random part. ReadTicket checks the
 * front of a result and recomputes that digest so the caller can compare it with the stored one.
 * Both go through Digest, so the kept value and the checked value match.
 */
#include "projectserver/unit_ticket.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "integrity/hash.h"
#include "runtime/bytes.h"

namespace {

constexpr char kMagic[4] = {'T', 'V', 'X', 'T'};
constexpr uint32_t kFormat = 1;
constexpr size_t kSecretAt = 16;
constexpr size_t kSecretSize = 16;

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
  // A SHA-1 digest is 20 bytes long, and an empty string marks a failed hash.
  return std::string(reinterpret_cast<const char*>(digest.bytes), 20);
}

}  // namespace

std::string MakeTicket(uint64_t unit, std::string* bytes, std::string* digest) {
  bytes->assign(kTicketSize, '\0');
  digest->clear();
  std::memcpy(bytes->data(), kMagic, sizeof kMagic);
  StoreBE32(bytes->data() + 4, kFormat);
  StoreBE64(bytes->data() + 8, unit);
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop repeats
  // until all 16 bytes are filled.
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
  // Longer input is accepted, since the result's payload follows the 32 ticket bytes.
  if (result.size() < kTicketSize || std::memcmp(result.data(), kMagic, 4) != 0 ||
      LoadBE32(result.data() + 4) != kFormat) {
    return false;
  }
  ticket->unit = LoadBE64(result.data() + 8);
  ticket->digest = Digest(result.substr(kSecretAt, kSecretSize));
  return !ticket->digest.empty();
}
