// The client's identity behind the settings: the user name and team the
// registry may hold, the stores of the 64-bit user ID, and the count of
// completed units.
//
// The user ID lives in the registry value "UserID" (8 bytes, little-endian)
// under "Software\Quellwerk\Tarvex" ("... Tarvex Screensaver" for the
// screensaver edition), in the machine root when that key can be opened for
// writing, else in the user root; when neither can, and always for the
// partner edition, it lives in [settings] userid as hexadecimal text.
#pragma once

#include <cstdint>

// Room for the registry's user name, terminator included.
inline constexpr uint64_t REGISTRY_NAME_SIZE = 100;

// The user name (into name, REGISTRY_NAME_SIZE bytes) and team number that
// the registry holds for this edition; the team is 0 unless "TeamNum" is a
// string. 0 when a name was found, else -1.
int RegistryUserName(char* name, int32_t* team);

// Loads (save false) or saves (save true) the user ID. Loading succeeds only
// for a stored ID that is not 0. 0 or -1.
int UserIdStore(uint64_t* userId, bool save);

// Counts one more completed unit into [settings] local and saves the file;
// called after each accepted result of a normally finished unit, from
// whichever thread returned it.
void CountCompletedUnit();
