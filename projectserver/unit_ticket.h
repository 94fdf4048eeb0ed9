// The ticket a hand-out carries: the server puts it in front of the payload
// it sends, and the core copies it, unchanged, to the front of its result,
// so that a result names the hand-out it answers and the server never has
// to guess which unit a result belongs to.
//
// offset size field (numbers big-endian, as on the wire)
//      0    4 magic "TVXT"
//      4    4 format, 1
//      8    8 the unit's number
//     16   16 random bytes from the kernel, new for every hand-out
//
// The random part makes a ticket unguessable, so a host cannot post a result
// for a hand-out it does not hold; the store keeps only a digest of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kTicketSize = 32;

struct Ticket {
  uint64_t unit;
  std::string digest;  // of the random part: what the store keeps
};

// A fresh ticket for unit into *bytes (kTicketSize bytes) and its digest
// into *digest. "" or why the kernel gave no random bytes.
std::string MakeTicket(uint64_t unit, std::string* bytes, std::string* digest);

// Whether result begins with a ticket's magic and format; then *ticket is
// filled from it.
bool ReadTicket(std::string_view result, Ticket* ticket);
