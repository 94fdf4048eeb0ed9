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

// How long a download may take. No wait for the response head or for body
// bytes lasts longer than the stall limit, and the whole transfer must have
// ended by its deadline, however the server trickles: the grace after the
// request, and one more second for every CORE_FLOOR_RATE bytes that came.
// So any line that averages the floor rate brings a bundle of any size in
// (256 MiB in about 18 hours at 4 KiB/s, a slow modem's pace), while a
// server that sends a byte now and then is cut off after the grace, and one
// that sends at the floor rate is stopped by the size limit. Under a
// download cap below twice the floor rate (protocol/network_limits.h) the
// floor is half the cap, so that the client never cuts its own capped
// download as too slow.
inline constexpr uint32_t CORE_STALL_LIMIT_MS = 30 * 60 * 1000;
inline constexpr uint32_t CORE_DEADLINE_GRACE_MS = 30 * 60 * 1000;
inline constexpr uint32_t CORE_FLOOR_RATE = 4096;  // bytes per second

// For the test clients: every wait of a core download divided by divisor
// (the floor rate multiplied by it); 1 restores the real ones.
void CoreDownloadWaitsShorten(uint32_t divisor);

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
// early close or a passed deadline included ("- Error: Core download too
// slow (N bytes in S s), stopped"), with the partial file left behind; a
// body that would pass CORE_BUNDLE_LIMIT is stopped there and its file
// deleted. -1 without a connection when the day's transfer limit is
// reached.
int FetchToFile(const char* host, const char* path, const char* localName);
