// The two words an assignment reply gives the client to hand on to the work
// server, remembered so that only an assignment from this server leads to
// work, and each pair only once. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

class AssignmentWords {
 public:
  // A new pair: word1 counts, word2 is random.
  void Issue(uint32_t* word1, uint32_t* word2);

  // Whether the pair was issued and not yet used; it is used up.
  bool Redeem(uint32_t word1, uint32_t word2);

 private:
  std::mutex lock_;
  std::map<uint32_t, uint32_t> issued_;
  uint32_t last_ = 0;
};
