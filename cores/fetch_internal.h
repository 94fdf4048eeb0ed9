// What the core download's sources share; not for other folders.
#pragma once

#include <cstdint>

#include "cores/bundle/bundle_format.h"
#include "protocol/transport.h"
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
class BundleIntake final : public DownloadSink {
 public:
  explicit BundleIntake(FileHandle* file) : file_(file) {}

  // Writes count bytes of block to the file and prints the running total
  // ("+ %u bytes downloaded"). kRefused when the block would take the bundle
  // past the limit (nothing of it is written; the refusal is logged),
  // kWriteFailed when the write failed or came short (not logged: each
  // transport words that itself).
  Take Block(const uint8_t* block, uint32_t count) override;

  // Whether the bytes taken and pending hold the whole bundle that their
  // header announces: header, data and signature block.
  bool Whole(const uint8_t* pending, uint32_t count) const override;

  // Whether a block was refused for the limit.
  bool overLimit() const { return overLimit_; }

 private:
  FileHandle* file_;
  uint64_t total_ = 0;
  bool overLimit_ = false;
  uint8_t header_[CORE_BUNDLE_HEADER_SIZE] = {};
};
