// What the two transports of FetchToFile share; not for other folders.
#pragma once

#include <cstdint>

#include "cores/bundle/bundle_format.h"
#include "runtime/file.h"

// The bounds of every download: at most bundleLimit bytes are taken, and the
// library transport waits at most timeoutMs for the response head and for
// each block (the system transport keeps its own wait, also 30 minutes).
struct FetchBounds {
  uint64_t bundleLimit;
  uint32_t timeoutMs;
};

// The bounds in force: CORE_BUNDLE_LIMIT and 30 minutes. The programs never
// change them; tests lower them to reach the limit and a time-out quickly.
extern FetchBounds CoreFetchBounds;

// A bundle arriving into its open file: the bytes taken so far, and the
// first of them, its header, kept so that a body whose end the server did
// not announce can be judged whole.
struct BundleIntake {
  FileHandle* file;
  uint64_t total;
  bool overLimit;  // a block would have taken the bundle past the limit
  uint8_t header[CORE_BUNDLE_HEADER_SIZE];
};

// Writes count bytes of block to the file and prints the running total
// ("+ %u bytes downloaded"). false when the block would take the bundle past
// the limit (nothing of it is written; overLimit is set and the refusal
// logged), or when the write failed or came short (not logged: each
// transport words that itself).
bool IntakeBlock(BundleIntake* intake, const uint8_t* block, uint32_t count);

// Whether the bytes taken, followed by count bytes of pending not yet taken
// (pending may be missing when count is 0), hold the whole bundle that their
// header announces: header, data and signature block. For a body that ends
// only with its connection, where an early close or a time-out looks like
// the end, this is the only test of completeness there is.
bool IntakeWholeBundle(const BundleIntake& intake, const uint8_t* pending,
                       uint32_t count);

// Fetches over the library's HTTP client or over the system transport into
// the intake. 0 when the body arrived whole, else -1 with the transport's
// messages.
int FetchLibrary(const char* host, const char* path, BundleIntake* intake);
int FetchSystem(const char* host, const char* path, BundleIntake* intake);
