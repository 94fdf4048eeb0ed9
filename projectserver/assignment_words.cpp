#include "projectserver/assignment_words.h"

#include <random>

namespace {

// Pairs not brought back after this many later assignments are forgotten,
// so that clients that never ask for work cost a bounded amount of memory.
constexpr size_t kKept = 65536;

}  // namespace

void AssignmentWords::Issue(uint32_t* word1, uint32_t* word2) {
  static thread_local std::random_device device;
  const uint32_t random = static_cast<uint32_t>(device());
  std::lock_guard<std::mutex> hold(lock_);
  *word1 = ++last_;
  *word2 = random;
  issued_[*word1] = *word2;
  // The oldest pair is the smallest word1 until the counter wraps, which
  // takes 2^32 assignments; then some other pair goes, which costs that
  // client one retry.
  if (issued_.size() > kKept) issued_.erase(issued_.begin());
}

bool AssignmentWords::Redeem(uint32_t word1, uint32_t word2) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = issued_.find(word1);
  if (found == issued_.end() || found->second != word2) return false;
  issued_.erase(found);
  return true;
}
