// The user IDs the server has issued, kept across runs.
//
// The store is a text file, one ID a line as 16 upper-case hexadecimal
// digits. A new ID is random, never 0 and never one issued before, and it is
// on disk before Issue returns it, so a client never holds an ID that the
// server forgets after a crash.
#pragma once

#include <cstdint>
#include <set>
#include <string>

class UserIds {
 public:
  // Loads the store at path (missing: none issued yet). "" or the reason.
  std::string Open(const std::string& path);

  // Issues a new ID into *id. "" or the reason (then *id is 0 and nothing
  // changed).
  std::string Issue(uint64_t* id);

  bool Known(uint64_t id) const { return ids_.count(id) != 0; }

 private:
  std::string path_;
  std::string text_;  // the file's content
  std::set<uint64_t> ids_;
};
