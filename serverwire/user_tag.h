// A short tag of a user ID: six hex digits of its SHA-1, which tell users
// apart on public pages and in a server's log without showing the ID, which
// is what a volunteer's requests prove it by. Tags of two IDs may agree;
// nothing may rely on them being unique. "?" if the hash is unavailable.
#pragma once

#include <cstdint>
#include <string>

std::string UserTag(uint64_t user);
