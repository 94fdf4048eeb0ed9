// The units the server has handed out and the results it has taken.
//
// The book is kept in a text file, one unit a line, rewritten durably on every
// change; accepted results are kept as "<results>/unit_<number>.dat". Times
// are the server's clock in seconds since 2000-01-01 UTC.
//
// An upload does not name its unit, so Judge finds it: by the number the
// result itself carries when the caller can read one; else a result whose
// bytes equal one already taken from the same user and machine is a second
// return of that unit; else it is taken for the oldest open unit of that user
// and machine with the same core, preferring one still within its deadline.
//
// Judge answers with an upload reply code:
//   400  taken and kept
//   404  no unit of this user and machine fits the result
//   430  the user and machine hold units, but none of this core
//   434  this unit was already returned
//   440  the unit's deadline has passed (the unit is closed as expired)
//   450  the header says the result has 0 bytes
//   454  fewer or more bytes arrived than the header says
//   0    the result could not be kept: the server failed, nothing changed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Kept in the book as one letter.
enum class UnitState : char {
  Open = 'o',      // handed out, no result yet
  Returned = 'r',  // result taken
  Expired = 'x',   // a result came after the deadline and was refused
};

struct Unit {
  uint64_t number;  // from 1
  uint64_t user;    // the user ID it went to
  uint32_t machine;
  uint32_t core;
  int64_t issued;
  int32_t deadline;  // seconds after issued; 0 or less: none
  UnitState state;
  uint64_t resultHash;  // of the result taken, once returned
  std::string source;   // where its payload came from
};

struct UploadFacts {
  uint64_t user;
  uint32_t machine;
  uint32_t core;
  uint32_t declaredSize;
  std::string_view result;              // the bytes behind the header
  std::optional<uint64_t> claimedUnit;  // the unit the result says it is for
};

struct Verdict {
  uint32_t code;
  uint64_t unit;       // the unit it concerned, 0 when none was found
  std::string detail;  // for the log: why, or where the result went
};

class UnitBook {
 public:
  // Loads the book at bookPath (missing: empty) and remembers where results
  // go. "" or the reason.
  std::string Open(const std::string& bookPath, const std::string& resultsDir);

  // Records a unit handed out now; its number is the next one. "" or the
  // reason (then nothing changed).
  std::string Issue(uint64_t user, uint32_t machine, uint32_t core, int64_t now,
                    int32_t deadline, const std::string& source, uint64_t* number);

  // The number the next Issue will give.
  uint64_t NextNumber() const { return units_.size() + 1; }

  Verdict Judge(const UploadFacts& upload, int64_t now);

  const std::vector<Unit>& Units() const { return units_; }

 private:
  std::string Save() const;
  std::string ResultPath(uint64_t number) const;
  bool SameResult(const Unit& unit, std::string_view result, uint64_t hash) const;
  Verdict Settle(Unit& unit, const UploadFacts& upload, uint64_t hash, int64_t now);
  Verdict Accept(Unit& unit, std::string_view result, uint64_t hash);

  std::string bookPath_;
  std::string resultsDir_;
  std::vector<Unit> units_;  // units_[n - 1] is unit n
};
