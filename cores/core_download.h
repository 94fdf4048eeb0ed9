// Fetching a core the queue needs: its signed bundle from the core
// location the assignment server gave, checked and unpacked into the core
// file.
//
// Downloading is not part of the client yet: DownloadCore says so in the
// log and fails, and the main loop's retries and back-off then take their
// described course.
#pragma once

#include <cstdint>

// Fetches and installs the core coreNumber as coreFile from location (the
// slot's coreLocation, up to 127 characters, not terminated when full) with
// the slot's locationFlags. 0 when the core is in place, else -1.
int DownloadCore(uint32_t coreNumber, const char* coreFile, const char* location,
                 uint8_t flags);
