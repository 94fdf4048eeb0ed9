// Fetching a core the queue needs: its signed bundle "Core_%x.tvx" from the
// core location the assignment server gave, checked with the trusted key
// and unpacked into the core file (cores/core_unzip.h).
//
// A bundle that fails to arrive or to unpack stays on disk until the next
// attempt overwrites it, unless it outgrew CORE_BUNDLE_LIMIT; a bundle whose
// core was unpacked is deleted. The
// main loop retries failures with its back-off. Messages print at verbosity
// 3 unless said otherwise. Threads: the client thread; the autosend thread
// may upload at the same time over its own connection.
#pragma once

#include <cstdint>

// Size of a transfer block: the bundle is read and written in blocks of at
// most this many bytes.
inline constexpr uint32_t CORE_TRANSFER_BLOCK = 10240;

// The most a bundle may hold. A server that sends more (or never stops) has
// its download stopped there, so that it cannot fill the disk.
inline constexpr uint64_t CORE_BUNDLE_LIMIT = 256ull * 1024 * 1024;

// Fetches and installs the core coreNumber as coreFile from location (the
// slot's coreLocation, up to 127 characters, not terminated when full) with
// the slot's locationFlags: with bit CORE_LOCATION_NAMES_BUNDLE the
// location's path ends in a bundle name, which is replaced; otherwise it is
// a folder. 0 when the core is in place, else -1.
int DownloadCore(uint32_t coreNumber, const char* coreFile, const char* location,
                 uint8_t flags);

inline constexpr uint8_t CORE_LOCATION_NAMES_BUNDLE = 0x10;

// HTTP GET of path from host ("name" or "name:port") into the file
// localName, exactly as received, over the transport "usereg" chooses. 0
// once the body has come whole: to the length or last chunk the server
// announced, or, for a body that ends only with its connection, to the end
// that the bundle's own header gives. -1 on any failure, a time-out or an
// early close included, with the partial file left behind; a body that
// would pass CORE_BUNDLE_LIMIT is stopped there and its file deleted.
int FetchToFile(const char* host, const char* path, const char* localName);
