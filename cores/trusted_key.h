// The one public key a core bundle must be signed with before the client
// unpacks it: a public key blob in the form integrity/rsa.h loads (key type
// 5, 1,024 bits, 176 bytes), compiled in.
//
// Its value comes from the file that the CMake cache variable
// TVX_TRUSTED_KEY names; every normal build takes the project's own key,
// keys/project_public.key. Builds made for tests and the development demo
// link a key of their own in its place (cores/trusted_key.cmake).
#pragma once

#include <cstdint>

inline constexpr uint64_t CORE_TRUSTED_KEY_SIZE = 176;

extern const uint8_t CORE_TRUSTED_KEY[CORE_TRUSTED_KEY_SIZE];
