// The payload's image: round trip, the checksum, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cores/core_contract.h"
#include "devcore/devcore_internal.h"

namespace {

// A unit inside every limit; each refusing case spoils exactly one thing of it.
DevPayload Good() {
  DevPayload p = {};
  std::strcpy(p.name, "argon test");
  p.minCoreVersion = DEVCORE_VERSION;
  p.cellsPerSide = 3;
  p.totalSteps = 1000;
  p.stepsPerBlock = 100;
  p.pauseMs = 5;
  p.checkpointSeconds = 60;
  p.exitCode = 0;
  p.exitAtStep = 0;
  p.exitFlags = 0;
  p.seed = 0x0123456789abcdefull;
  p.timeStep = 0.005;
  p.temperature = 1.2;
  p.density = 0.84;
  return p;
}

std::vector<uint8_t> Image(const DevPayload& p) {
  std::vector<uint8_t> image(DEV_PAYLOAD_SIZE);
  DevPayloadEncode(p, image.data());
  return image;
}

// out is optional and the checksum is discarded, so only the verdict is returned.
int Decode(const std::vector<uint8_t>& image, DevPayload* out = nullptr) {
  DevPayload ignored = {};
  uint64_t checksum = 0;
  return DevPayloadDecode(image.data(), image.size(), out != nullptr ? out : &ignored,
                          &checksum);
}

TEST(DevFnv1a, MatchesThePublishedVectors) {
  const auto hash = [](const char* text) {
    return DevFnv1a(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  };
  EXPECT_EQ(hash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(hash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(hash("foobar"), 0x85944171f73967e8ull);
}

TEST(DevPayload, RoundTripsWithItsDocumentedLayout) {
  const DevPayload p = Good();
  const std::vector<uint8_t> image = Image(p);
  EXPECT_EQ(std::memcmp(image.data(), "TVXD", 4), 0);
  // The format word is expected to be 1, with its low byte at offset 4.
  EXPECT_EQ(image[4], 1);
  EXPECT_EQ(std::memcmp(image.data() + 16, "argon test", 11), 0);
  EXPECT_EQ(image[100], 3);  // cells per side, little-endian
  // 1000 is 0x03E8, so byte 104 is 0xE8 and byte 105 is 0x03.
  EXPECT_EQ(image[104] | image[105] << 8, 1000);
  double step = 0;
  std::memcpy(&step, image.data() + 144, 8);  // the host is little-endian
  EXPECT_EQ(step, 0.005);
  uint64_t stored = 0;
  std::memcpy(&stored, image.data() + 8, 8);
  // The stored checksum must cover exactly the bytes from offset 16 to the end.
  EXPECT_EQ(stored, DevFnv1a(image.data() + 16, DEV_PAYLOAD_SIZE - 16));

  DevPayload back = {};
  uint64_t checksum = 0;
  ASSERT_EQ(DevPayloadDecode(image.data(), image.size(), &back, &checksum), 0);
  EXPECT_EQ(checksum, stored);
  EXPECT_STREQ(back.name, p.name);
  EXPECT_EQ(back.cellsPerSide, p.cellsPerSide);
  EXPECT_EQ(back.totalSteps, p.totalSteps);
  EXPECT_EQ(back.stepsPerBlock, p.stepsPerBlock);
  EXPECT_EQ(back.pauseMs, p.pauseMs);
  EXPECT_EQ(back.checkpointSeconds, p.checkpointSeconds);
  EXPECT_EQ(back.seed, p.seed);
  EXPECT_EQ(back.timeStep, p.timeStep);
  EXPECT_EQ(back.temperature, p.temperature);
  EXPECT_EQ(back.density, p.density);
}

TEST(DevPayload, RefusesAnotherFormat) {
  std::vector<uint8_t> image = Image(Good());
  // A truncated image and one with a byte appended both fail the size check.
  EXPECT_EQ(Decode(std::vector<uint8_t>(image.begin(), image.end() - 1)),
            BAD_WORK_FORMAT);
  std::vector<uint8_t> longer = image;
  longer.push_back(0);
  EXPECT_EQ(Decode(longer), BAD_WORK_FORMAT);
  std::vector<uint8_t> magic = image;
  magic[0] = 'X';
  EXPECT_EQ(Decode(magic), BAD_WORK_FORMAT);
  std::vector<uint8_t> format = image;
  // Refused as a format and not as corruption, since the format word is checked before the
  // checksum.
  format[4] = 2;
  EXPECT_EQ(Decode(format), BAD_WORK_FORMAT);
}

TEST(DevPayload, NoticesEveryDamagedByteAfterTheChecksum) {
  const std::vector<uint8_t> image = Image(Good());
  // Flipping bit 0x40 anywhere in the sealed range must change the hash. Bytes before 16 are left
  // out because damage to the magic or the format reports BAD_WORK_FORMAT instead.
  for (size_t at = 16; at < image.size(); ++at) {
    std::vector<uint8_t> damaged = image;
    damaged[at] ^= 0x40;
    EXPECT_EQ(Decode(damaged), CORRUPT_WORK_FILES) << at;
  }
  std::vector<uint8_t> checksum = image;
  // Damage to the stored checksum itself also fails the comparison.
  checksum[8] ^= 1;
  EXPECT_EQ(Decode(checksum), CORRUPT_WORK_FILES);
}

TEST(DevPayload, AsksForANewerCoreAsOutdated) {
  DevPayload p = Good();
  // Every other field is valid, so only the version check can refuse.
  p.minCoreVersion = DEVCORE_VERSION + 1;
  EXPECT_EQ(Decode(Image(p)), CORE_OUTDATED);
}

struct FieldCase {
  const char* name;
  void (*spoil)(DevPayload*);
};

// Each entry moves one field just past its limit; the entry's name becomes the suffix of the
// generated case name.
const FieldCase kOutOfRange[] = {
    {"NoCells", [](DevPayload* p) { p->cellsPerSide = 0; }},
    {"TooManyCells", [](DevPayload* p) { p->cellsPerSide = DEV_MAX_CELLS + 1; }},
    {"NoSteps", [](DevPayload* p) { p->totalSteps = 0; }},
    {"TooManySteps", [](DevPayload* p) { p->totalSteps = DEV_MAX_STEPS + 1; }},
    {"EmptyBlock", [](DevPayload* p) { p->stepsPerBlock = 0; }},
    {"BlockOverTotal", [](DevPayload* p) { p->stepsPerBlock = p->totalSteps + 1; }},
    {"TooManyBlocks",
     [](DevPayload* p) {
       // With one step per block this is one block more than allowed, while stepsPerBlock <=
       // totalSteps still holds.
       p->totalSteps = DEV_MAX_BLOCKS + 1;
       p->stepsPerBlock = 1;
     }},
    {"LongPause", [](DevPayload* p) { p->pauseMs = DEV_MAX_PAUSE_MS + 1; }},
    {"ExitCodeOver255", [](DevPayload* p) { p->exitCode = 256; }},
    {"UnknownExitFlag", [](DevPayload* p) { p->exitFlags = 4; }},
    {"ZeroStep", [](DevPayload* p) { p->timeStep = 0; }},
    {"LongStep", [](DevPayload* p) { p->timeStep = 0.021; }},
    {"NaNStep", [](DevPayload* p) { p->timeStep = std::nan(""); }},
    {"NegativeTemperature", [](DevPayload* p) { p->temperature = -1; }},
    {"HotTemperature", [](DevPayload* p) { p->temperature = 10.5; }},
    {"InfiniteDensity",
     [](DevPayload* p) { p->density = std::numeric_limits<double>::infinity(); }},
    {"NameWithoutEnd", [](DevPayload* p) { std::memset(p->name, 'n', DEV_NAME_SIZE); }},
};

class OutOfRange : public testing::TestWithParam<FieldCase> {};

TEST_P(OutOfRange, IsABadWorkUnit) {
  DevPayload p = Good();
  GetParam().spoil(&p);
  // Encoding does no validation, so the spoiled unit gets all the way to the decoder's range
  // checks.
  EXPECT_EQ(Decode(Image(p)), BAD_WORK_UNIT);
}

// Failures show under names such as Fields/OutOfRange.IsABadWorkUnit/NaNStep. That is why the
// entry names are kept to letters and digits.
INSTANTIATE_TEST_SUITE_P(Fields, OutOfRange, testing::ValuesIn(kOutOfRange),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DevPayload, AcceptsTheEdgesOfTheRanges) {
  DevPayload p = Good();
  p.cellsPerSide = DEV_MAX_CELLS;
  // Exactly the block limit: DEV_MAX_BLOCKS steps in blocks of 1.
  p.totalSteps = DEV_MAX_BLOCKS;
  p.stepsPerBlock = 1;
  // Upper bounds are inclusive, unlike the zero lower bounds that refuse.
  p.timeStep = DEV_MAX_TIME_STEP;
  p.temperature = DEV_MAX_TEMPERATURE;
  p.density = DEV_MAX_DENSITY;
  // The largest code accepted, one below the ExitCodeOver255 case.
  p.exitCode = 255;
  // The longest name accepted: DEV_NAME_SIZE - 1 characters with the terminator in the last byte.
  std::memset(p.name, 'n', DEV_NAME_SIZE - 1);
  p.name[DEV_NAME_SIZE - 1] = '\0';
  EXPECT_EQ(Decode(Image(p)), 0);
}

}  // namespace
