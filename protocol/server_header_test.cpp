/*
 * Checks BuildServerHeader byte for byte against headers assembled in the test from fixed offsets,
 * independently of the code's layout names. The fixture fixes the identity settings. The cases
 * cover a work request, a result upload, names and teams around the 63-character limit, the
 * clearing of stale bytes, and the refusal of other types and of a missing header.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "facts/benchmark.h"
#include "facts/machine.h"
#include "protocol/protocol.h"
#include "protocol/protocol_test_support.h"

namespace {

using ptest::PutBE;

// Fixes the machine ID, user ID, client type and benchmark figure so that every expected byte is
// known.
class BuildServerHeaderTest : public ptest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    Settings.machineId = 3;
    Settings.userId = 0x0123456789ABCDEFull;
    Settings.clientType = 2;
    BenchmarkFigure = 0x1122334455667788ull;
  }

  static std::string Build(uint32_t type, uint32_t value, uint32_t address,
                           const ServerHeader& start) {
    ServerHeader header = start;
    EXPECT_EQ(BuildServerHeader(type, value, address, &header), 0);
    return std::string(reinterpret_cast<const char*>(header.bytes), sizeof header.bytes);
  }

  // The header's fields written one by one from the layout, independently
  // of the code under test.
  static std::string Expected(uint32_t type, uint32_t word4, uint32_t payload,
                              uint32_t address, const std::string& name,
                              const std::string& team) {
    // Only the fields both types share; each test adds what its own type sets on top.
    std::string bytes(512, '\0');
    PutBE(&bytes, 0, type, 4);
    PutBE(&bytes, 4, word4, 4);
    PutBE(&bytes, 8, 400, 4);
    PutBE(&bytes, 12, payload, 4);
    PutBE(&bytes, 84, 3, 4);
    PutBE(&bytes, 88, address, 4);
    bytes.replace(160, name.size(), name);
    bytes.replace(224, team.size(), team);
    // 0x0123456789ABCDEF plus machine ID 3 gives 0x0123456789ABCDF2 in the sum field.
    PutBE(&bytes, 288, 0x0123456789ABCDEFull + 3, 8);
    PutBE(&bytes, 304, 1, 4);
    PutBE(&bytes, 308, 1, 4);
    PutBE(&bytes, 312, ProcessorCode(), 4);
    PutBE(&bytes, 316, OperatingSystemCode(), 4);
    PutBE(&bytes, 328, 2, 4);
    return bytes;
  }
};

TEST_F(BuildServerHeaderTest, WorkRequestByteForByte) {
  ConfigSet(&SettingsFile, "settings", "username", "Ada");
  ConfigSet(&SettingsFile, "settings", "team", "4242");
  ServerHeader start{};
  // Placed with memcpy in host order, as a caller leaves them before conversion.
  const uint32_t kind = 101, done = 7, word1 = 0xCAFEBABE, word2 = 0x01020304;
  std::memcpy(start.bytes + 4, &kind, 4);
  std::memcpy(start.bytes + 324, &done, 4);
  std::memcpy(start.bytes + 336, &word1, 4);
  std::memcpy(start.bytes + 340, &word2, 4);

  // The value 999 passed below is ignored for a work request, so the expected payload size is 0.
  std::string expected = Expected(100, 101, 0, 0x7F000001, "Ada", "4242");
  // The fields only a work request sets: benchmark, done count, work flag and both assignment
  // words.
  PutBE(&expected, 296, 0x1122334455667788ull, 8);
  PutBE(&expected, 324, 7, 4);
  PutBE(&expected, 332, 1, 4);
  PutBE(&expected, 336, 0xCAFEBABE, 4);
  PutBE(&expected, 340, 0x01020304, 4);
  EXPECT_EQ(Build(100, 999, 0x7F000001, start), expected);
}

TEST_F(BuildServerHeaderTest, ResultUploadByteForByte) {
  ConfigSet(&SettingsFile, "settings", "username", "Ada");
  ConfigSet(&SettingsFile, "settings", "team", "17");
  ServerHeader start{};
  const uint32_t core = 0x7A;
  std::memcpy(start.bytes + 4, &core, 4);
  // For an upload, value 123456 becomes the payload size, and the core number 0x7A at offset 4 is
  // converted to network order.
  EXPECT_EQ(Build(300, 123456, 0x0A000002, start),
            Expected(300, 0x7A, 123456, 0x0A000002, "Ada", "17"));
}

TEST_F(BuildServerHeaderTest, NamesThatDoNotFitAreLeftOut) {
  const std::string n63(63, 'n'), t63(63, '7');
  const struct {
    const char* name;  // nullptr: no key
    const char* team;  // nullptr: no key
    std::string sentName;
    std::string sentTeam;
  } cases[] = {
      {nullptr, nullptr, "", "0"},
      {"", "", "", ""},
      {n63.c_str(), t63.c_str(), n63, t63},
  };
  for (const auto& c : cases) {
    // Each case starts from reset settings so that no key from the previous case remains.
    ResetSettings();
    Settings.machineId = 3;
    Settings.userId = 0x0123456789ABCDEFull;
    Settings.clientType = 2;
    // A null entry leaves the key unset, which sends an empty name and the default team "0"; an
    // empty key sends empty fields.
    if (c.name != nullptr) ConfigSet(&SettingsFile, "settings", "username", c.name);
    if (c.team != nullptr) ConfigSet(&SettingsFile, "settings", "team", c.team);
    const std::string header = Build(300, 1, 1, ServerHeader{});
    EXPECT_EQ(ptest::TextField(header, 160, 64), c.sentName);
    EXPECT_EQ(ptest::TextField(header, 224, 64), c.sentTeam);
  }
  // 64 characters leave no room for the terminator: empty name, team "0".
  ResetSettings();
  const std::string n64(64, 'n'), t64(64, '7');
  ConfigSet(&SettingsFile, "settings", "username", n64.c_str());
  ConfigSet(&SettingsFile, "settings", "team", t64.c_str());
  const std::string header = Build(300, 1, 1, ServerHeader{});
  EXPECT_EQ(header.substr(160, 64), std::string(64, '\0'));
  EXPECT_EQ(header.substr(224, 64), std::string("0") + std::string(63, '\0'));
}

TEST_F(BuildServerHeaderTest, StaleBytesOutsideTheFieldsAreCleared) {
  ServerHeader start{};
  // Bytes 344 to 511 and the name field are filled with garbage to show that both get overwritten.
  std::memset(start.bytes + 344, 0xEE, 168);
  std::memset(start.bytes + 160, 'x', 64);
  const std::string header = Build(300, 5, 9, start);
  EXPECT_EQ(header.substr(344), std::string(168, '\0'));
  EXPECT_EQ(header.substr(160, 64), std::string(64, '\0'));
}

TEST_F(BuildServerHeaderTest, OtherTypesAreRefusedWithoutWriting) {
  for (const uint32_t type : {0u, 10u, 101u, 200u, 500u}) {
    ServerHeader header{};
    // 0x55 at offset 4 staying unconverted and offset 8 staying zero show that nothing was
    // written.
    header.bytes[4] = 0x55;
    EXPECT_EQ(BuildServerHeader(type, 0, 0, &header), -1) << type;
    EXPECT_EQ(header.bytes[4], 0x55);
    EXPECT_EQ(header.bytes[8], 0);
  }
  EXPECT_EQ(BuildServerHeader(100, 0, 0, nullptr), -1);
}

}  // namespace
