// Byte counts as a volunteer writes them in "client.cfg": a whole number of
// bytes, optionally followed by k, M or G (either case, binary multiples of
// 1,024, as the client's own "kB/s" figures are) and an optional "B" or
// "iB": "65536", "64k", "64 KiB", "2M", "1G". Blanks around the number and
// the unit are allowed; nothing else is.
#pragma once

#include <cstdint>

// The largest count accepted: 1 TiB, more than any setting needs and far
// from any overflow in what is computed from it.
inline constexpr uint64_t BYTE_COUNT_MAX = uint64_t{1} << 40;

// Reads text into *value. 0, or -1 (with *value 0) for missing or empty
// text, anything but the form above, or a count above BYTE_COUNT_MAX.
int ByteCountParse(const char* text, uint64_t* value);
