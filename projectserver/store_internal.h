// What the store's source files share; not for other folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A volunteer as pages and reports show one: its name and a short tag of
// its user ID, which tells volunteers of one name apart without showing the
// ID, which is what the volunteer's requests are known by.
std::string VolunteerLabel(std::string name, uint64_t user);

// The store keeps 64-bit IDs in signed columns, bit for bit.
inline int64_t Signed(uint64_t v) {
  return static_cast<int64_t>(v);
}

// FNV-1a: finds equal results without comparing every stored one; equal
// hashes are confirmed byte by byte.
inline int64_t HashBytes(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return static_cast<int64_t>(h);
}
