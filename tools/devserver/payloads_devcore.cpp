/*
 * Makes development-core payloads by filling a DevPayload from the unit number and shape and
 * encoding it. It also reads the unit number back from the name a result carries. The name Make
 * writes, kNamePrefix followed by the decimal unit, is exactly what ClaimedUnit parses, so the two
 * must change together.
 */
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "devcore/devcore.h"
#include "tools/devserver/payloads.h"

namespace {

constexpr const char* kNamePrefix = "Development unit ";
constexpr uint8_t kResultMagic[4] = {'T', 'V', 'X', 'R'};
constexpr size_t kResultName = 16;  // where the result keeps the unit name

class DevcoreSource : public PayloadSource {
 public:
  std::string Make(uint64_t unit, const UnitShape& shape, std::string* payload,
                   std::string* name) override {
    DevPayload p{};
    std::snprintf(p.name, sizeof p.name, "%s%" PRIu64, kNamePrefix, unit);
    p.minCoreVersion = DEVCORE_VERSION;
    p.cellsPerSide = 2;  // 32 atoms: a unit takes well under a second
    p.totalSteps = shape.steps;
    // Example: 25 steps give blocks of 2, and fewer than 10 steps give blocks of 1, so a block is
    // never zero steps.
    p.stepsPerBlock = shape.steps >= 10 ? shape.steps / 10 : 1;
    p.pauseMs = shape.pauseMs;
    p.exitCode = shape.exitCode;
    p.exitAtStep = shape.exitAtStep;
    // Multiplying by the unit number gives each unit its own seed.
    p.seed = 0x9E3779B97F4A7C15ull * unit;
    p.timeStep = 0.005;
    p.temperature = 1.0;
    p.density = 0.8;
    payload->assign(DEV_PAYLOAD_SIZE, '\0');
    DevPayloadEncode(p, reinterpret_cast<uint8_t*>(payload->data()));
    *name = p.name;
    return "";
  }

  std::optional<uint64_t> ClaimedUnit(std::string_view result) const override {
    // A result too short to hold the whole name field, or whose first four bytes differ from
    // kResultMagic, claims nothing.
    if (result.size() < kResultName + DEV_NAME_SIZE ||
        std::memcmp(result.data(), kResultMagic, sizeof kResultMagic) != 0) {
      return std::nullopt;
    }
    std::string_view name = result.substr(kResultName, DEV_NAME_SIZE);
    name = name.substr(0, name.find('\0'));
    const size_t prefix = std::strlen(kNamePrefix);
    // A name that is only the prefix, or lacks it, claims nothing; the digits must then fill the
    // rest wholly, so "Development unit 7x" is refused.
    if (name.size() <= prefix || name.substr(0, prefix) != kNamePrefix)
      return std::nullopt;
    std::string_view digits = name.substr(prefix);
    uint64_t unit = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unit);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return unit;
  }
};

}  // namespace

std::unique_ptr<PayloadSource> DevcorePayloads() {
  return std::make_unique<DevcoreSource>();
}

uint32_t DefaultCoreNumber() {
  return DEVCORE_NUMBER;
}
