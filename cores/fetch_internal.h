// What the core download's sources share; not for other folders.
#pragma once

#include <chrono>
#include <cstdint>

#include "cores/bundle/bundle_format.h"
#include "protocol/transport.h"
#include "runtime/file.h"

// The bounds of every download (cores/core_download.h): at most bundleLimit
// bytes are taken, no wait lasts longer than stallMs, and the transfer must
// have ended graceMs after its request and one more second for every
// floorRate bytes taken.
struct FetchBounds {
  uint64_t bundleLimit;
  uint32_t stallMs;
  uint32_t graceMs;
  uint32_t floorRate;  // bytes per second, above 0
};

// The bounds in force: those of cores/core_download.h. The programs never
// change them but through CoreDownloadWaitsShorten; tests lower them to
// reach the limits quickly.
extern FetchBounds CoreFetchBounds;

// A bundle arriving into its open file: the bytes taken so far, and the
// first of them, its header, kept so that a body whose end the server did
// not announce can be judged whole.
class BundleIntake final : public DownloadSink {
 public:
  // The deadline runs from now.
  explicit BundleIntake(FileHandle* file)
      : file_(file), start_(std::chrono::steady_clock::now()) {}

  // Writes count bytes of block to the file and prints the running total
  // ("+ %u bytes downloaded"). kRefused when the block would take the bundle
  // past the limit (nothing of it is written; the refusal is logged),
  // kWriteFailed when the write failed or came short (not logged: each
  // transport words that itself).
  Take Block(const uint8_t* block, uint32_t count) override;

  // Whether the bytes taken and pending hold the whole bundle that their
  // header announces: header, data and signature block.
  bool Whole(const uint8_t* pending, uint32_t count) const override;

  // The grace after the start, and a second more for every floor rate's
  // worth of bytes taken.
  std::chrono::steady_clock::time_point Deadline() const override;

  // Whether a block was refused for the limit.
  bool overLimit() const { return overLimit_; }

  // The bytes taken, and the time since the start.
  uint64_t total() const { return total_; }
  std::chrono::steady_clock::duration elapsed() const {
    return std::chrono::steady_clock::now() - start_;
  }

 private:
  FileHandle* file_;
  std::chrono::steady_clock::time_point start_;
  uint64_t total_ = 0;
  bool overLimit_ = false;
  uint8_t header_[CORE_BUNDLE_HEADER_SIZE] = {};
};
