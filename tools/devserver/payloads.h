// Where the payloads of new units come from.
//
// A source makes the payload of unit n (numbers from 1) and names where it
// came from, for the book and the log. It may also read, from a result, which
// unit that result is for, when its payloads let the core say so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What a made payload asks of the development core; sources of opaque
// payloads ignore it.
struct UnitShape {
  uint32_t steps;       // simulation steps, in ten blocks of progress
  uint32_t pauseMs;     // pause after each block
  uint32_t exitCode;    // 0, or the code to end with instead of working on
  uint32_t exitAtStep;  // where that exit happens (0: before any work)
};

class PayloadSource {
 public:
  virtual ~PayloadSource() = default;

  // The payload of unit into *payload and its origin into *name. "" or the
  // reason there is none.
  virtual std::string Make(uint64_t unit, const UnitShape& shape, std::string* payload,
                           std::string* name) = 0;

  // The unit a result says it is for; nothing when it does not say.
  virtual std::optional<uint64_t> ClaimedUnit(std::string_view result) const = 0;
};

// The regular files of folder, in name order, one a unit and round again:
// unit n gets file (n - 1) mod count, the listing read anew each time so
// that files may be added while the server runs. Payloads are opaque, so
// results claim nothing.
std::unique_ptr<PayloadSource> FolderPayloads(std::string folder);

// Payloads made for the development core: a small Lennard-Jones run named
// "Development unit <n>" after the unit's number, which the core copies into
// its result, so that a result claims its unit.
std::unique_ptr<PayloadSource> DevcorePayloads();

// The development core's number, which units carry unless told otherwise.
uint32_t DefaultCoreNumber();
