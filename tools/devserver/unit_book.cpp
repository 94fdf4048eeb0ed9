/*
 * Keeps a numbered record of handed-out units in one text file and decides which unit an uploaded
 * result belongs to. Issue and every state change rewrite the whole book through Save. If that
 * write fails, the in-memory change is rolled back, so memory and file stay in step. Judge checks
 * the sizes, then picks a unit (the claimed one, a byte-identical earlier return, or an open one),
 * and passes it to Settle. Settle refuses returned, wrong-core or late units. Accept writes the
 * result file before it marks the unit returned and saves the book.
 */
#include "tools/devserver/unit_book.h"

#include <cinttypes>
#include <cstdio>

#include "serverwire/packet_check.h"
#include "serverwire/state_file.h"

namespace {

// FNV-1a: a quick first comparison; equal hashes are confirmed byte by byte.
uint64_t HashBytes(std::string_view bytes) {
  // 64-bit FNV-1a: each byte is XORed into the running value, which is then multiplied by the
  // prime.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// One line of the book: number user machine core issued deadline state hash
// source, the source escaped so that it holds no blank.
std::string FormatUnit(const Unit& u) {
  // The fixed fields fit well inside 160 bytes. User and hash are printed as 16 uppercase hex
  // digits, core as unpadded lowercase hex, and the rest as decimal. The state is printed as its
  // letter.
  char head[160];
  std::snprintf(head, sizeof head,
                "%" PRIu64 " %016" PRIX64 " %" PRIu32 " %" PRIx32 " %" PRId64 " %" PRId32
                " %c %016" PRIX64 " ",
                u.number, u.user, u.machine, u.core, u.issued, u.deadline,
                static_cast<char>(u.state), u.resultHash);
  // The source is written escaped and ParseUnit does not unescape it, so a source such as "payload
  // one.dat" reads back as "payload%20one.dat".
  return head + LogEscape(u.source) + "\n";
}

// Fills *u field by field. On a false return, *u may be partly written, so the caller discards it.
bool ParseUnit(const std::string& line, Unit* u) {
  char state = 0;
  int consumed = 0;
  int fields = std::sscanf(line.c_str(),
                           "%" SCNu64 " %" SCNx64 " %" SCNu32 " %" SCNx32 " %" SCNd64
                           " %" SCNd32 " %c %" SCNx64 " %n",
                           &u->number, &u->user, &u->machine, &u->core, &u->issued,
                           &u->deadline, &state, &u->resultHash, &consumed);
  // %n is not counted in sscanf's result, so a full line gives 8. consumed stays 0 when scanning
  // stops before reaching %n.
  if (fields != 8 || consumed == 0) return false;
  if (state != 'o' && state != 'r' && state != 'x') return false;
  u->state = static_cast<UnitState>(state);
  // The space before %n has skipped the blanks after the hash, so the source starts at its first
  // character. A line that ends at the hash gives an empty source.
  u->source = line.substr(static_cast<size_t>(consumed));
  return true;
}

bool PastDeadline(const Unit& u, int64_t now) {
  // The comparison is strict. A unit issued at 1000000 with deadline 86400 is still in time at
  // 1086400 and late at 1086401. A deadline of 0 or less never expires.
  return u.deadline > 0 && now > u.issued + u.deadline;
}

}  // namespace

std::string UnitBook::Open(const std::string& bookPath, const std::string& resultsDir) {
  bookPath_ = bookPath;
  resultsDir_ = resultsDir;
  units_.clear();
  std::string text;
  // The true flag lets a missing book count as empty, so Open succeeds with no units.
  std::string error = ReadWholeFile(bookPath, &text, true);
  if (!error.empty()) return error;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Unit u{};
    // Lines must be numbered 1, 2, 3… in order, which keeps units_[n - 1] as unit n. The error
    // names the 1-based line that broke this.
    if (!ParseUnit(text.substr(at, end - at), &u) || u.number != units_.size() + 1) {
      return bookPath + ":" + std::to_string(units_.size() + 1) + ": not a unit line";
    }
    units_.push_back(std::move(u));
    // A final newline makes at equal the text size, so no empty trailing line is parsed.
    at = end + 1;
  }
  return "";
}

std::string UnitBook::Save() const {
  std::string text;
  for (const Unit& u : units_) text += FormatUnit(u);
  return WriteWholeFile(bookPath_, text);
}

std::string UnitBook::Issue(uint64_t user, uint32_t machine, uint32_t core, int64_t now,
                            int32_t deadline, const std::string& source,
                            uint64_t* number) {
  *number = 0;
  // The unit is appended before Save because Save writes units_ as it stands.
  units_.push_back(
      Unit{NextNumber(), user, machine, core, now, deadline, UnitState::Open, 0, source});
  std::string error = Save();
  if (!error.empty()) {
    // Undoes the append, so NextNumber and the book on disk agree again and *number stays 0.
    units_.pop_back();
    return error;
  }
  *number = units_.back().number;
  return "";
}

std::string UnitBook::ResultPath(uint64_t number) const {
  char name[40];
  // Numbers are zero-padded to six digits, so unit 1 gives "/unit_000001.dat".
  std::snprintf(name, sizeof name, "/unit_%06" PRIu64 ".dat", number);
  return resultsDir_ + name;
}

bool UnitBook::SameResult(const Unit& unit, std::string_view result,
                          uint64_t hash) const {
  // The hash is a quick filter. Only a returned unit with an equal hash costs a file read.
  if (unit.state != UnitState::Returned || unit.resultHash != hash) return false;
  std::string kept;
  // An unreadable kept file counts as no match rather than an error.
  return ReadWholeFile(ResultPath(unit.number), &kept, false).empty() && kept == result;
}

Verdict UnitBook::Accept(Unit& unit, std::string_view result, uint64_t hash) {
  std::string path = ResultPath(unit.number);
  // The result file is written first, so the book never marks a unit returned without its file.
  std::string error = WriteWholeFile(path, result);
  if (error.empty()) {
    unit.state = UnitState::Returned;
    unit.resultHash = hash;
    error = Save();
    if (error.empty()) return {400, unit.number, path};
    // The book could not be saved, so the unit is reopened and the verdict is code 0.
    unit.state = UnitState::Open;
  }
  return {0, unit.number, error};
}

Verdict UnitBook::Settle(Unit& unit, const UploadFacts& upload, uint64_t hash,
                         int64_t now) {
  // Returned is checked before core, so a second return answers 434 even from another core.
  if (unit.state == UnitState::Returned) return {434, unit.number, "returned-before"};
  if (unit.core != upload.core) return {430, unit.number, "unit-core-differs"};
  // A unit already expired answers 440 without saving again. Only an open unit found late is
  // changed to Expired and saved.
  if (unit.state == UnitState::Expired || PastDeadline(unit, now)) {
    if (unit.state == UnitState::Open) {
      unit.state = UnitState::Expired;
      std::string error = Save();
      if (!error.empty()) {
        unit.state = UnitState::Open;
        return {0, unit.number, error};
      }
    }
    return {440, unit.number, "deadline-passed"};
  }
  return Accept(unit, upload.result, hash);
}

Verdict UnitBook::Judge(const UploadFacts& upload, int64_t now) {
  // The size checks come before any unit lookup, so they answer with unit 0 and change nothing.
  if (upload.declaredSize == 0) return {450, 0, "size-zero"};
  if (upload.result.size() != upload.declaredSize) return {454, 0, "size-differs"};
  const uint64_t hash = HashBytes(upload.result);
  // A unit belongs to the upload only when both user and machine match.
  auto mine = [&](const Unit& u) {
    return u.user == upload.user && u.machine == upload.machine;
  };

  if (upload.claimedUnit) {
    uint64_t n = *upload.claimedUnit;
    // Claims of 0, of a number beyond the book, or of a unit owned by someone else all answer 404.
    if (n == 0 || n > units_.size() || !mine(units_[n - 1])) {
      return {404, 0, "claimed-unit-unknown"};
    }
    return Settle(units_[n - 1], upload, hash, now);
  }

  // Duplicates are sought before the open-unit search, so a repeated return cannot consume a
  // different open unit.
  for (const Unit& u : units_) {
    if (mine(u) && SameResult(u, upload.result, hash)) {
      return {434, u.number, "same-result-taken"};
    }
  }
  // The oldest open unit of this core within its deadline; failing that,
  // the oldest open one past it.
  Unit* late = nullptr;
  bool otherCore = false;
  // units_ is in issue order, so the first match is the oldest. Expired and returned units are
  // skipped here, which is why a closed unit later yields 404, not 440.
  for (Unit& u : units_) {
    if (!mine(u) || u.state != UnitState::Open) continue;
    if (u.core != upload.core) {
      otherCore = true;
    } else if (!PastDeadline(u, now)) {
      return Settle(u, upload, hash, now);
    } else if (late == nullptr) {
      late = &u;
    }
  }
  // Settle finds this unit past its deadline, so the verdict is 440 and the unit becomes Expired.
  if (late != nullptr) return Settle(*late, upload, hash, now);
  // 430 only when open units of this user and machine exist on other cores. Otherwise the answer
  // is 404.
  if (otherCore) return {430, 0, "no-open-unit-of-this-core"};
  return {404, 0, "no-open-unit"};
}
