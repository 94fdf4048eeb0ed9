// The real tvx4 starts with a new, a loaded or a converted work queue, and
// checks it; a queue or settings file that is there but cannot be used is
// kept aside, never written over. Each run asks only for the queue listing,
// so that the client ends by itself once start-up is over; queue files are
// laid out byte by byte here from the layout tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Root reads every file whatever its mode, so a file made unreadable is only
// unreadable to a client run as an ordinary user: one of its own when the
// tests run as root. The whole scratch is handed to that user.
constexpr uid_t kOrdinaryUid = 47113;

void RunAsOrdinaryUser(Scratch& scratch) {
  if (geteuid() != 0) return;
  scratch.GiveTo(kOrdinaryUid, kOrdinaryUid);
  scratch.launch.asUser = true;
  scratch.launch.uid = kOrdinaryUid;
  scratch.launch.gid = kOrdinaryUid;
}

#define SKIP_IF_NOT_LAUNCHED(result)                                         \
  if ((result).status == e2e::kCannotLaunch) {                               \
    GTEST_SKIP() << "uid " << kOrdinaryUid << " cannot run the client here"; \
  }

// The files in the client's folder whose names begin with prefix.
std::vector<fs::path> FilesStartingWith(const Scratch& scratch,
                                        const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(scratch.work)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry);
  }
  return found;
}

struct UnusableQueue {
  const char* what;
  const char* label;   // what the kept name says
  const char* reason;  // the line that says why the file cannot be used
  std::function<void(const fs::path&)> make;
  bool unreadable;  // made unreadable by its mode, so run as an ordinary user
};

void PrintTo(const UnusableQueue& c, std::ostream* out) {
  *out << c.what;
}

class UnusableQueueFile : public testing::TestWithParam<UnusableQueue> {};

// Every unit of the old file is still there, under a name of its own, and
// the client goes on with a new queue.
TEST_P(UnusableQueueFile, IsKeptAsideAndANewQueueMade) {
  const UnusableQueue& c = GetParam();
  Scratch scratch;
  scratch.Install();
  const fs::path file = scratch.work / "queue.dat";
  c.make(file);
  const bool folder = fs::is_directory(file);
  const std::string before = folder ? "" : ReadWholeFile(file);
  if (c.unreadable) RunAsOrdinaryUser(scratch);
  if (c.unreadable) fs::permissions(file, fs::perms::none);

  const e2e::ClientResult result = RunStartUp(scratch);
  SKIP_IF_NOT_LAUNCHED(result);
  EXPECT_EQ(result.status, 0) << result.console;
  EXPECT_EQ(result.errors, "");
  const std::vector<fs::path> kept =
      FilesStartingWith(scratch, std::string("queue.dat.") + c.label + "-");
  ASSERT_EQ(kept.size(), 1u) << result.console;
  const std::string keptName = kept[0].filename().string();
  const size_t why = Find(result.console, c.reason);
  const size_t keptLine =
      Find(result.console, "- The old work queue file was kept as " + keptName + "\n");
  EXPECT_LT(why, keptLine);
  EXPECT_LT(keptLine, Find(result.console, kCreating));
  EXPECT_EQ(ReadWholeFile(file), EmptyQueue());
  if (folder) {
    EXPECT_TRUE(fs::is_directory(kept[0]));
  } else {
    fs::permissions(kept[0], fs::perms::owner_read);
    EXPECT_EQ(ReadWholeFile(kept[0]), before);
  }
}

std::string Bytes(uint32_t version, size_t size) {
  std::string bytes(size, '\x07');
  PutLE(&bytes, 0, version, 4);
  return bytes;
}

const UnusableQueue kUnusableQueues[] = {
    {"TooOld", "damaged", "Queue v2.50 detected... too old to update\n",
     [](const fs::path& file) {
       const uint32_t states[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
       WriteWholeFile(file, QueueFile(250, 688, states));
     },
     false},
    {"Short", "damaged",
     "- Work queue file queue.dat is incomplete (7000 bytes) and cannot be used\n",
     [](const fs::path& file) { WriteWholeFile(file, Bytes(401, 7000)); }, false},
    {"Empty", "damaged",
     "- Work queue file queue.dat is incomplete (0 bytes) and cannot be used\n",
     [](const fs::path& file) { WriteWholeFile(file, ""); }, false},
    {"ShortOldVersion", "damaged", "Couldn't load old queue for conversion\n",
     [](const fs::path& file) { WriteWholeFile(file, Bytes(400, 7063)); }, false},
    {"NoReadRight", "unreadable",
     "- Work queue file queue.dat cannot be read (Permission denied)\n",
     [](const fs::path& file) {
       const uint32_t states[10] = {2, 2, 1, 0, 0, 0, 0, 0, 0, 0};
       WriteWholeFile(file, QueueFile(401, 704, states));
     },
     true},
    {"AFolder", "unreadable",
     "- Work queue file queue.dat cannot be read (not a regular file)\n",
     [](const fs::path& file) { fs::create_directories(file / "inside"); }, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnusableQueueFile, testing::ValuesIn(kUnusableQueues),
                         [](const testing::TestParamInfo<UnusableQueue>& param) {
                           return param.param.what;
                         });

TEST(QueueStartup, AKeptFileIsNeverWrittenOver) {
  Scratch scratch;
  scratch.Install();
  WriteWholeFile(scratch.work / "queue.dat", "first");
  ASSERT_EQ(RunStartUp(scratch).status, 0);
  WriteWholeFile(scratch.work / "queue.dat", "second");
  ASSERT_EQ(RunStartUp(scratch).status, 0);

  std::vector<std::string> contents;
  for (const fs::path& kept : FilesStartingWith(scratch, "queue.dat.damaged-"))
    contents.push_back(ReadWholeFile(kept));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

struct ClosedFolder {
  const char* what;
  bool hasQueue;      // a damaged queue.dat is there; else none
  const char* fatal;  // the last thing said
  bool creates;       // whether a new queue was begun
};

void PrintTo(const ClosedFolder& c, std::ostream* out) {
  *out << c.what;
}

class QueueInAClosedFolder : public testing::TestWithParam<ClosedFolder> {};

// The folder refuses every new name: a damaged queue cannot be moved aside
// and a new one cannot be saved. The client ends with status -1 and leaves
// the folder as it was.
TEST_P(QueueInAClosedFolder, EndsTheClientAndChangesNothing) {
  const ClosedFolder& c = GetParam();
  Scratch scratch;
  scratch.Install();
  // A first run makes what start-up makes in the folder, so that only the
  // queue is left to be dealt with once the folder is closed.
  ASSERT_EQ(RunStartUp(scratch).status, 0);
  const std::string damaged = Bytes(401, 5000);
  if (c.hasQueue) {
    WriteWholeFile(scratch.work / "queue.dat", damaged);
  } else {
    fs::remove(scratch.work / "queue.dat");
  }
  RunAsOrdinaryUser(scratch);
  fs::permissions(scratch.work, fs::perms::owner_read | fs::perms::owner_exec);

  const e2e::ClientResult result = RunStartUp(scratch, {"-verbosity", "6"});
  fs::permissions(scratch.work, fs::perms::owner_all);
  SKIP_IF_NOT_LAUNCHED(result);
  EXPECT_EQ(result.status, 255) << result.console;
  const size_t fatal = Find(result.console, c.fatal);
  if (c.creates) {
    EXPECT_LT(Find(result.console, kCreating), fatal);
  } else {
    EXPECT_EQ(result.console.find(kCreating), std::string::npos) << result.console;
  }
  EXPECT_EQ(fs::exists(scratch.work / "queue.dat"), c.hasQueue);
  if (c.hasQueue) {
    EXPECT_EQ(ReadWholeFile(scratch.work / "queue.dat"), damaged);
  }
  EXPECT_TRUE(FilesStartingWith(scratch, "queue.dat.").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueInAClosedFolder,
    testing::Values(ClosedFolder{"DamagedQueue", true,
                                 "+ Work queue file queue.dat cannot be kept aside "
                                 "(Permission denied); it is left as it is, exiting.\n",
                                 false},
                    ClosedFolder{"NoQueue", false,
                                 "Fatal: Could not save work queue to disk\n", true}),
    [](const testing::TestParamInfo<ClosedFolder>& param) { return param.param.what; });

// What the dialogue of a "-configonly" run reads: the user name and team,
// then the value offered for every other question.
constexpr const char* kAnswers = "kept_aside\n7\n";

TEST(SettingsStartup, AnUnreadableSettingsFileIsKeptAsideAndConfiguredAnew) {
  Scratch scratch;
  scratch.Install();
  const fs::path file = scratch.work / "client.cfg";
  const std::string before = ReadWholeFile(file);
  RunAsOrdinaryUser(scratch);
  fs::permissions(file, fs::perms::none);

  const e2e::ClientResult result = scratch.Run({"-configonly"}, kAnswers);
  SKIP_IF_NOT_LAUNCHED(result);
  EXPECT_EQ(result.status, 0) << result.console;
  const std::vector<fs::path> kept = FilesStartingWith(scratch, "client.cfg.unreadable-");
  ASSERT_EQ(kept.size(), 1u) << result.console;
  Find(result.console,
       "- Settings file client.cfg cannot be read (Permission denied); "
       "it was kept as " +
           kept[0].filename().string() + "\n");
  fs::permissions(kept[0], fs::perms::owner_read);
  EXPECT_EQ(ReadWholeFile(kept[0]), before);
  EXPECT_NE(ReadWholeFile(file).find("username=kept_aside\n"), std::string::npos);
}

// An empty file holds nothing: it is replaced as a missing one is, and
// nothing is kept.
TEST(SettingsStartup, AnEmptySettingsFileIsSimplyReplaced) {
  Scratch scratch;
  scratch.Install();
  WriteWholeFile(scratch.work / "client.cfg", "");

  const e2e::ClientResult result = scratch.Run({"-configonly"}, kAnswers);
  EXPECT_EQ(result.status, 0) << result.console;
  EXPECT_TRUE(FilesStartingWith(scratch, "client.cfg.").empty());
  EXPECT_NE(ReadWholeFile(scratch.work / "client.cfg").find("username=kept_aside\n"),
            std::string::npos);
}

TEST(QueueStartup, TemporariesOfKilledSavesAreRemoved) {
  Scratch scratch;
  scratch.Install();
  WriteWholeFile(scratch.work / "queue.dat", EmptyQueue());
  // What saves killed before their rename leave, and names that only look
  // alike.
  const std::vector<std::string> leftovers = {"queue.dat.Ab3xZ9", "queue.dat.000000",
                                              "client.cfg.q1W2e3", "unitinfo.txt.k9Lm2P"};
  const std::vector<std::string> others = {
      "queue.dat.keep", "queue.dat.Ab3xZ9a", "queue.dat.Ab-xZ9",  "xqueue.dat.Ab3xZ9",
      "client.cfg.bak", "unitinfo.txt.old",  "unitinfo.txt.k9Lm2"};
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

}  // namespace
