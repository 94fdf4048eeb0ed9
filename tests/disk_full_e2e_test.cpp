// The real tvx4 on a full disk: its working directory is a small tmpfs that
// the test mounts (this needs root; elsewhere the tests skip and say so) and
// fills with a filler file. Saves must fail with the described messages,
// nothing already saved may be damaged, and once the filler is removed the
// client must carry on as if nothing had happened.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/fault_support.h"

namespace {

namespace fs = std::filesystem;
using project::ProjectServer;

// Everything in folder but the filler, name by name, with its content.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == "filler") continue;
    files[fs::relative(entry.path(), folder).string()] =
        testsupport::ReadWholeFile(entry.path());
  }
  return files;
}

class DiskFullE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; not run";
    // Room for the installation, the development core and a few units.
    if (mount("tmpfs", scratch_.work.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(errno) << "); not run";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(scratch_.work.c_str(), MNT_DETACH);
  }

  // Fills the disk to the last byte.
  void Fill() {
    std::ofstream filler(scratch_.work / "filler", std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (filler.write(block.data(), block.size())) {
    }
    filler.close();
    std::ofstream last(scratch_.work / "filler", std::ios::binary | std::ios::app);
    while (last.put('f') && last.flush()) {
    }
  }
  void MakeRoom() { fs::remove(scratch_.work / "filler"); }

  e2e::Scratch scratch_;
  bool mounted_ = false;
};

TEST_F(DiskFullE2eTest, ANewQueueThatCannotBeSavedEndsStartUpAndNothingIsDamaged) {
  core_e2e::InstallClient(scratch_);
  Fill();
  const auto before = Snapshot(scratch_.work);

  const e2e::ClientResult full = scratch_.Run({"-queueinfo", "-verbosity", "6"});
  EXPECT_EQ(full.status, 255) << full.console;
  EXPECT_NE(full.console.find("Could not open work queue, generating new queue...\n"),
            std::string::npos)
      << full.console;
  EXPECT_NE(full.console.find("Fatal: Could not save work queue to disk\n"),
            std::string::npos)
      << full.console;
  // No short queue and no stray temporary: what was there is as it was, and
  // only the log and the status page are new.
  const auto after = Snapshot(scratch_.work);
  for (const auto& [name, content] : before) {
    EXPECT_TRUE(after.count(name) != 0 && after.at(name) == content) << name;
  }
  for (const auto& [name, content] : after) {
    EXPECT_TRUE(before.count(name) != 0 || name == "TVXlog.txt" ||
                name == "MyTarvex.html")
        << "new file " << name;
  }

  MakeRoom();
  const e2e::ClientResult roomy = scratch_.Run({"-queueinfo"});
  EXPECT_EQ(roomy.status, 0) << roomy.console;
  EXPECT_EQ(faults::QueueFault(testsupport::ReadWholeFile(scratch_.work / "queue.dat")),
            "");
}

TEST_F(DiskFullE2eTest, WorkThatCannotBeStoredIsFetchedAgainOnceThereIsRoom) {
  ProjectServer server(scratch_.root / "server");
  ASSERT_TRUE(server.ready()) << server.Output();
  faults::InstallFor(scratch_, server);
  // A saved queue with a finished unit whose result server cannot be
  // reached: its slot and results must come through untouched.
  core_e2e::QueueFile queue;
  queue.PutReady(4, core_e2e::Unit{});
  std::string bytes = queue.bytes();
  core_e2e::Put32(&bytes, core_e2e::QueueFile::Slot(4) + core_e2e::kState,
                  core_e2e::kDone);
  testsupport::WriteWholeFile(scratch_.work / "queue.dat", bytes);
  testsupport::WriteWholeFile(core_e2e::UnitFile(scratch_, "wuresults", 4),
                              "result of unit 4");
  Fill();

  auto client = scratch_.Start({"-oneunit", "-verbosity", "6"});
  ASSERT_TRUE(client->WaitForOutput("- Error: Attempt #3  to get work failed"))
      << client->Output();
  // Meanwhile no save got through, and none broke what was saved; the result
  // left the work folder all the same, moved where a copy found no room.
  EXPECT_EQ(testsupport::ReadWholeFile(scratch_.work / "queue.dat"), bytes);
  EXPECT_EQ(testsupport::ReadWholeFile(core_e2e::KeptResult(scratch_, 4)),
            "result of unit 4");

  MakeRoom();
  const e2e::ClientResult result = client->Wait();
  server.Stop();
  ASSERT_EQ(result.status, 0) << result.console << result.errors;
  // The new unit was finished and taken.
  EXPECT_EQ(server.Lines({"role=upload", "code=400"}).size(), 1u);
  const std::string saved = testsupport::ReadWholeFile(scratch_.work / "queue.dat");
  EXPECT_EQ(faults::QueueFault(saved), "");
  EXPECT_EQ(core_e2e::QueueFile(saved).State(4), core_e2e::kDone);
  EXPECT_EQ(testsupport::ReadWholeFile(core_e2e::KeptResult(scratch_, 4)),
            "result of unit 4");
}

}  // namespace
