// A token bucket per source address: each address may make `burst`
// requests at once and `perMinute` a minute on average; a request that finds
// its address's bucket empty is refused and takes nothing.
//
// The table is bounded: at most `most` addresses are tracked. When it is
// full, the addresses whose buckets have refilled (which are no different
// from addresses never seen) are forgotten first; if more than half the
// table is left, those touched longest ago go too, down to half, and start
// afresh when they come back. So a flood of addresses costs bounded memory
// and O(1) time a request on average, and an address that keeps asking
// stays tracked. Times are seconds of a steady clock, given by the caller.
//
// Each bucket also counts its refusals, the count decaying by a factor of e
// a second, so that it tells about how many came within the last second:
// an address refused kFarOver times in that span is far over its rate (a
// script asking as fast as it is answered), one refused now and then, or
// once, never is. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct RateLimit {
  uint32_t perMinute;  // tokens added a minute
  uint32_t burst;      // tokens a bucket holds at most; 0: no limit at all
};

class AddressBuckets {
 public:
  static constexpr size_t kMostAddresses = 65536;
  static constexpr double kFarOver = 10;

  explicit AddressBuckets(RateLimit limit, size_t most = kMostAddresses);

  // Takes one token of address at time now; false when its bucket is empty.
  // When refused and farOver is given, *farOver says whether the address is
  // far over its rate, this refusal counted (see above).
  bool Take(std::string_view address, double now, bool* farOver = nullptr);

  // The addresses tracked now.
  size_t Size();

 private:
  struct Bucket {
    double tokens;
    double at;  // when tokens and refusals were last brought up to date
    double refusals;  // decaying, see above
  };

  double Refilled(const Bucket& bucket, double now) const;
  void MakeRoom(double now);

  const RateLimit limit_;
  const size_t most_;
  std::mutex lock_;
  std::unordered_map<std::string, Bucket> buckets_;
};
