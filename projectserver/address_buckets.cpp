#include "projectserver/address_buckets.h"

#include <algorithm>
#include <cmath>
#include <vector>

AddressBuckets::AddressBuckets(RateLimit limit, size_t most)
    : limit_(limit), most_(std::max<size_t>(most, 2)) {}

double AddressBuckets::Refilled(const Bucket& bucket, double now) const {
  // A clock that seems to go back adds nothing.
  const double gained = std::max(0.0, now - bucket.at) * limit_.perMinute / 60.0;
  return std::min<double>(limit_.burst, bucket.tokens + gained);
}

bool AddressBuckets::Take(std::string_view address, double now, bool* farOver) {
  if (farOver != nullptr) *farOver = false;
  if (limit_.burst == 0) return true;
  std::lock_guard<std::mutex> hold(lock_);
  auto found = buckets_.find(std::string(address));
  if (found == buckets_.end()) {
    if (buckets_.size() >= most_) MakeRoom(now);
    found = buckets_.emplace(std::string(address), Bucket{double(limit_.burst), now, 0}).first;
  }
  Bucket& bucket = found->second;
  bucket.tokens = Refilled(bucket, now);
  bucket.refusals *= std::exp(-std::max(0.0, now - bucket.at));
  bucket.at = std::max(bucket.at, now);
  if (bucket.tokens < 1) {
    bucket.refusals += 1;
    if (farOver != nullptr) *farOver = bucket.refusals >= kFarOver;
    return false;
  }
  bucket.tokens -= 1;
  return true;
}

size_t AddressBuckets::Size() {
  std::lock_guard<std::mutex> hold(lock_);
  return buckets_.size();
}

void AddressBuckets::MakeRoom(double now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    return Refilled(entry.second, now) >= limit_.burst;
  });
  // Down to half the table at least, so that the next sweep is as many new
  // addresses away: each costs O(1) on average however the flood runs.
  const size_t keep = most_ / 2;
  if (buckets_.size() <= keep) return;
  std::vector<double> times;
  times.reserve(buckets_.size());
  for (const auto& entry : buckets_) times.push_back(entry.second.at);
  auto last = times.begin() + static_cast<long>(times.size() - keep - 1);
  std::nth_element(times.begin(), last, times.end());
  const double cut = *last;
  // The oldest go, ties with the last of them included.
  std::erase_if(buckets_, [&](const auto& entry) { return entry.second.at <= cut; });
}
