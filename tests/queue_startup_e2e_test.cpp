// The real tvx4 starts with a new, a loaded or a converted work queue, and
// checks it. Each run asks only for the queue listing, so that the client
// ends by itself once start-up is over; queue files are laid out byte by
// byte here from the layout tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Scratch;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

constexpr const char* kCreating = "Could not open work queue, generating new queue...\n";
constexpr const char* kLoaded = "Loaded queue successfully.\n";

void PutLE(std::string* bytes, size_t offset, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i)
    (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

uint64_t GetLE(const std::string& bytes, size_t offset, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;)
    value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
  return value;
}

std::string EmptyQueue() {
  std::string image(7072, '\0');
  PutLE(&image, 0, 401, 4);
  return image;
}

// A queue whose slots each carry a recognisable unit in state states[i].
std::string QueueFile(uint32_t version, size_t slotSize, const uint32_t (&states)[10]) {
  std::string bytes(8 + 10 * slotSize, '\0');
  PutLE(&bytes, 0, version, 4);
  PutLE(&bytes, 4, 3, 4);
  for (size_t i = 0; i < 10; ++i) {
    const size_t base = 8 + slotSize * i;
    PutLE(&bytes, base, states[i], 4);
    PutLE(&bytes, base + 8, 90000 + i, 8);
    for (size_t j = 48; j < slotSize; ++j) bytes[base + j] = static_cast<char>(i + j);
  }
  if (version >= 401) bytes.resize(7072, '\0');
  return bytes;
}

e2e::ClientResult RunStartUp(Scratch& scratch,
                             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-queueinfo"};
  args.insert(args.end(), extra.begin(), extra.end());
  return scratch.Run(args);
}

size_t Find(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "missing: " << what << "\nin:\n" << text;
  return at;
}

TEST(QueueStartup, ANewInstallationGetsAnEmptyQueue) {
  Scratch scratch;
  scratch.Install();
  const e2e::ClientResult result = RunStartUp(scratch);
  EXPECT_EQ(result.status, 0) << result.console;
  EXPECT_EQ(result.errors, "");
  EXPECT_LT(Find(result.console, "Work directory not found. Creating...\n"),
            Find(result.console, kCreating));
  EXPECT_EQ(result.console.find(kLoaded), std::string::npos);
  EXPECT_EQ(ReadWholeFile(scratch.work / "queue.dat"), EmptyQueue());
}

TEST(QueueStartup, ASavedQueueIsLoadedAndUnknownStatesAreRemoved) {
  Scratch scratch;
  scratch.Install();
  const uint32_t states[10] = {0, 1, 2, 4, 7, 0, 1, 0, 0, 2};
  const std::string saved = QueueFile(401, 704, states);
  WriteWholeFile(scratch.work / "queue.dat", saved);

  const e2e::ClientResult result = RunStartUp(scratch);
  EXPECT_EQ(result.status, 0) << result.console;
  EXPECT_LT(Find(result.console, kLoaded),
            Find(result.console, "Deleting unknown item (7) from queue position #4\n"));
  EXPECT_EQ(result.console.find(kCreating), std::string::npos);

  // Only the state of slot 4 changed.
  std::string expected = saved;
  PutLE(&expected, 8 + 704 * 4, 0, 4);
  EXPECT_EQ(ReadWholeFile(scratch.work / "queue.dat"), expected);
}

TEST(QueueStartup, AnOlderQueueIsConvertedAndKept) {
  Scratch scratch;
  scratch.Install();
  const uint32_t states[10] = {2, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  WriteWholeFile(scratch.work / "queue.dat", QueueFile(324, 704, states));

  const e2e::ClientResult result = RunStartUp(scratch);
  EXPECT_EQ(result.status, 0) << result.console;
  const size_t old = Find(result.console, "Old queue version detected... converting\n");
  const size_t detected = Find(result.console, "Queue v3.24 detected... converting\n");
  const size_t loaded = Find(result.console, kLoaded);
  EXPECT_LT(old, detected);
  EXPECT_LT(detected, loaded);

  const std::string file = ReadWholeFile(scratch.work / "queue.dat");
  ASSERT_EQ(file.size(), 7072u);
  EXPECT_EQ(GetLE(file, 0, 4), 401u);
  EXPECT_EQ(GetLE(file, 4, 4), 3u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(GetLE(file, 8 + 704 * i, 4), states[i]) << i;
    EXPECT_EQ(GetLE(file, 8 + 704 * i + 8, 8), 90000 + i) << i;
  }
}

TEST(QueueStartup, ATooOldQueueIsReplacedByAnEmptyOne) {
  Scratch scratch;
  scratch.Install();
  const uint32_t states[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  WriteWholeFile(scratch.work / "queue.dat", QueueFile(250, 688, states));

  const e2e::ClientResult result = RunStartUp(scratch);
  EXPECT_EQ(result.status, 0) << result.console;
  EXPECT_LT(Find(result.console, "Queue v2.50 detected... too old to update\n"),
            Find(result.console, kCreating));
  EXPECT_EQ(ReadWholeFile(scratch.work / "queue.dat"), EmptyQueue());
}

TEST(QueueStartup, TemporariesOfKilledSavesAreRemoved) {
  Scratch scratch;
  scratch.Install();
  WriteWholeFile(scratch.work / "queue.dat", EmptyQueue());
  // What saves killed before their rename leave, and names that only look
  // alike.
  const std::vector<std::string> leftovers = {"queue.dat.Ab3xZ9", "queue.dat.000000",
                                              "client.cfg.q1W2e3"};
  const std::vector<std::string> others = {"queue.dat.keep", "queue.dat.Ab3xZ9a",
                                           "queue.dat.Ab-xZ9", "xqueue.dat.Ab3xZ9",
                                           "client.cfg.bak"};
  for (const std::string& name : leftovers)
    WriteWholeFile(scratch.work / name, "partial");
  for (const std::string& name : others) WriteWholeFile(scratch.work / name, "kept");
  fs::create_directory(scratch.work / "queue.dat.Dir123");

  const e2e::ClientResult result = RunStartUp(scratch);
  EXPECT_EQ(result.status, 0) << result.console;
  Find(result.console, kLoaded);
  for (const std::string& name : leftovers)
    EXPECT_FALSE(fs::exists(scratch.work / name)) << name;
  for (const std::string& name : others)
    EXPECT_EQ(ReadWholeFile(scratch.work / name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(scratch.work / "queue.dat.Dir123"));
}

TEST(QueueStartup, AQueueThatCannotBeSavedEndsTheClient) {
  Scratch scratch;
  scratch.Install();
  // A folder where the file belongs can be neither read nor replaced.
  fs::create_directories(scratch.work / "queue.dat");

  const e2e::ClientResult result = RunStartUp(scratch, {"-verbosity", "6"});
  EXPECT_EQ(result.status, 255) << result.console;
  EXPECT_LT(Find(result.console, kCreating),
            Find(result.console, "Fatal: Could not save work queue to disk\n"));
}

}  // namespace
