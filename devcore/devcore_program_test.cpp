// The development core as the client meets it: the built program run on
// payloads in a scratch "work/" folder, stopped through its semaphore, left
// by its client, cleaning up, and ending with the codes a payload asks for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cores/core_contract.h"
#include "devcore/devcore_internal.h"
#include "runtime/process.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The built core, run as a separate process, so its exit codes, files and signal handling are the
// ones a client sees.
constexpr const char* kCore = TVX_TESTPROG_DIR "/TvxCore_d1.exe";

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// Reads a little-endian 32-bit word byte by byte, whatever the host's byte order.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

double LeDouble(const std::string& bytes, size_t at) {
  double v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);  // the host is little-endian
  return v;
}

// 2 cells per side gives 32 atoms; 30 steps in 3 blocks of 10.
DevPayload Small() {
  DevPayload p = {};
  std::strcpy(p.name, "program test");
  p.cellsPerSide = 2;
  p.totalSteps = 30;
  p.stepsPerBlock = 10;
  p.seed = 3;
  p.timeStep = 0.004;
  p.temperature = 0.8;
  p.density = 0.8;
  return p;
}

// A scratch folder with "work/" for unit 04.
class CoreProgram : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "work"); }

  // Unit 04's files are <stem>_04<extension> under work/, the names the tests expect with -suffix
  // 04.
  fs::path File(const char* stem, const char* extension = ".dat") const {
    return dir_ / "work" / (std::string(stem) + "_04" + extension);
  }
  // Writes an unticketed payload of exactly DEV_PAYLOAD_SIZE bytes and returns its image, so tests
  // can compare its checksum at bytes 8 to 16.
  std::string Place(const DevPayload& p) const {
    std::string image(DEV_PAYLOAD_SIZE, '\0');
    DevPayloadEncode(p, reinterpret_cast<uint8_t*>(image.data()));
    WriteWholeFile(File("wudata"), image);
    return image;
  }
  // Forks, moves the child into the scratch folder so the relative work/ resolves there, and execs
  // the core; 126 marks a failed chdir and 127 a failed exec.
  pid_t Start(const std::vector<std::string>& extra) const {
    std::vector<std::string> words = {kCore, "-dir", "work/", "-suffix", "04"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  static int Await(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Anything but a normal exit, such as death by a signal, counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Run(const std::vector<std::string>& extra = {}) const {
    return Await(Start(extra));
  }
  // Waits (generously) until path exists.
  static bool AppearsSoon(const fs::path& path) {
    // At most 1200 waits of 50 ms, about a minute.
    for (int i = 0; i < 1200 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(path);
  }

  const testsupport::ScratchFolder scratch_{"tvx-devcore"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(CoreProgram, FinishesWithItsResultProgressRecordAndLog) {
  const std::string payload = Place(Small());
  // -version 400 must be accepted, and the lifeline is this test's own process, which lives
  // throughout the run.
  EXPECT_EQ(Run({"-lifeline", std::to_string(getpid()), "-version", "400"}),
            FINISHED_UNIT);

  const std::string result = ReadWholeFile(File("wuresults"));
  // 128 header bytes, 3 energy records of 24 bytes and 32 atoms of 48 bytes: 128 + 72 + 1536 =
  // 1736 bytes.
  ASSERT_EQ(result.size(), DEV_RESULT_HEADER_SIZE + 3 * DEV_ENERGY_RECORD_SIZE +
                               32 * DEV_ATOM_RECORD_SIZE);
  EXPECT_EQ(result.substr(0, 4), "TVXR");
  EXPECT_EQ(Le32(result, 4), DEV_RESULT_FORMAT);
  EXPECT_EQ(result.substr(8, 8), payload.substr(8, 8));  // the payload's checksum
  EXPECT_STREQ(result.c_str() + 16, "program test");
  EXPECT_EQ(Le32(result, 96), 32u);
  EXPECT_EQ(Le32(result, 100), 30u);
  EXPECT_EQ(Le32(result, 104), 3u);
  for (uint32_t block = 0; block < 3; ++block) {
    EXPECT_EQ(Le32(result, DEV_RESULT_HEADER_SIZE + block * DEV_ENERGY_RECORD_SIZE),
              10 * (block + 1));
  }
  const size_t last = DEV_RESULT_HEADER_SIZE + 2 * DEV_ENERGY_RECORD_SIZE;
  // The end energy must equal the last record's kinetic plus potential energy, at offsets 8 and 16
  // within that record.
  EXPECT_EQ(LeDouble(result, 120),
            LeDouble(result, last + 8) + LeDouble(result, last + 16));

  const std::string progress = ReadWholeFile(File("wuinfo"));
  ASSERT_EQ(progress.size(), PROGRESS_RECORD_SIZE);
  EXPECT_STREQ(progress.c_str() + PROGRESS_NAME, "program test");
  EXPECT_EQ(Le32(progress, PROGRESS_TOTAL_STEPS), 30u);
  EXPECT_EQ(Le32(progress, PROGRESS_STEPS_DONE), 30u);

  const std::string log = ReadWholeFile(File("logfile", ".txt"));
  for (const char* line :
       {"Finished 10 of 30 steps (33%)", "Finished 30 of 30 steps (100%)",
        "Starting from the lattice"}) {
    EXPECT_NE(log.find(std::string("\n") + line), std::string::npos) << line << "\n"
                                                                     << log;
  }
  EXPECT_FALSE(fs::exists(File("checkpoint")));
}

// A project server's ticket in front of the payload comes back, unchanged,
// in front of a result that is otherwise the one without it.
TEST_F(CoreProgram, CopiesThePayloadsTicketToTheFrontOfItsResult) {
  const std::string plain = Place(Small());
  ASSERT_EQ(Run(), FINISHED_UNIT);
  const std::string expected = ReadWholeFile(File("wuresults"));
  // A 32-byte ticket: 8 header bytes ending in format 1 as a big-endian word, 8 zero bytes, then
  // 16 distinct bytes.
  std::string ticket = std::string("TVXT\0\0\0\1", 8) + std::string(8, '\0');
  for (int i = 0; i < 16; ++i) ticket += static_cast<char>(0xA0 + i);
  WriteWholeFile(File("wudata"), ticket + plain);
  ASSERT_EQ(Run(), FINISHED_UNIT);
  // The ticketed result must be the ticket followed, byte for byte, by the result of the plain
  // run.
  EXPECT_TRUE(ReadWholeFile(File("wuresults")) == ticket + expected);
  std::string otherFormat = ticket + plain;
  // Byte 7 is the low byte of the big-endian format word, so this turns it into format 2.
  otherFormat[7] = 2;
  WriteWholeFile(File("wudata"), otherFormat);
  EXPECT_EQ(Run(), BAD_WORK_FORMAT);
}

TEST_F(CoreProgram, StopsThroughItsSemaphoreAndResumesToTheSameResult) {
  DevPayload p = Small();
  // 200 steps with a 100 ms pause after each 10-step block keep the core busy for about 2 seconds,
  // long enough to stop it mid-run.
  p.totalSteps = 200;
  p.pauseMs = 100;
  Place(p);
  const pid_t core = Start({});
  ASSERT_TRUE(AppearsSoon(File("wuinfo")));
  // The semaphore exists once the core listens; a refused release is retried.
  bool sent = false;
  for (int i = 0; i < 200 && !sent; ++i) {
    // Signal 2 is retried every 50 ms, up to 200 times, while sending fails.
    sent = ProcessSignal(static_cast<uint64_t>(core), 2) == 0;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(Await(core), INTERRUPTED);
  EXPECT_NE(
      ReadWholeFile(File("logfile", ".txt")).find("\nStop requested: stopping at step"),
      std::string::npos);
  ASSERT_TRUE(fs::exists(File("checkpoint")));

  EXPECT_EQ(Run(), FINISHED_UNIT);
  EXPECT_NE(ReadWholeFile(File("logfile", ".txt"))
                .find("\nResuming from the checkpoint at step "),
            std::string::npos);
  const std::string resumed = ReadWholeFile(File("wuresults"));

  // An uninterrupted run in a fresh work/ must give the same bytes as the stopped and resumed one.
  fs::remove_all(dir_ / "work");
  fs::create_directories(dir_ / "work");
  Place(p);
  EXPECT_EQ(Run(), FINISHED_UNIT);
  EXPECT_TRUE(ReadWholeFile(File("wuresults")) == resumed);
}

TEST_F(CoreProgram, EndsByItselfWhenItsClientIsGone) {
  DevPayload p = Small();
  // 100000 steps with pauses outlast the half-second client, so only the lifeline can end this
  // run.
  p.totalSteps = 100000;
  p.pauseMs = 100;
  Place(p);
  const pid_t client = fork();
  // This child exits after half a second, and its pid is passed to the core as the lifeline.
  if (client == 0) {
    usleep(500 * 1000);
    _exit(0);
  }
  const pid_t core = Start({"-lifeline", std::to_string(client)});
  // Reaping the client here makes its pid disappear entirely rather than linger as a zombie.
  Await(client);
  EXPECT_EQ(Await(core), INTERRUPTED);
  EXPECT_NE(ReadWholeFile(File("logfile", ".txt"))
                .find("\nThe client is gone: stopping at step"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(File("checkpoint")));
}

TEST_F(CoreProgram, CleanupRemovesEveryFileOfTheUnitAndNothingElse) {
  Place(Small());
  // Files of unit 04 under each name it uses, plus one of unit 05 that must survive.
  for (const char* stem : {"wuinfo", "wuresults", "checkpoint"}) {
    WriteWholeFile(File(stem), "x");
  }
  WriteWholeFile(File("logfile", ".txt"), "x");
  WriteWholeFile(dir_ / "work" / "wudata_05.dat", "another unit");
  // SPECIAL_EXIT is the clean-up's code when it succeeds, and the test also expects it when
  // nothing is left to remove.
  EXPECT_EQ(Run({"-cleanup"}), SPECIAL_EXIT);
  for (const fs::path& path : {File("wudata"), File("wuinfo"), File("wuresults"),
                               File("checkpoint"), File("logfile", ".txt")}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::exists(dir_ / "work" / "wudata_05.dat"));
  // Nothing to remove is a clean-up done.
  EXPECT_EQ(Run({"-cleanup"}), SPECIAL_EXIT);
}

// One exit a payload asks for: its code, step and DEV_EXIT_* flags, the extra arguments, the
// status expected, and whether a result file must exist.
struct AskedExit {
  const char* name;
  uint32_t code;
  uint32_t atStep;  // of 30
  uint32_t flags;
  std::vector<std::string> extra;
  int expected;
  bool resultWritten;
};

class AskedExitTest : public CoreProgram,
                      public testing::WithParamInterface<AskedExit> {};

// A result file must exist only when the exit comes after the result is written, or when no exit
// happens.
TEST_P(AskedExitTest, EndsWithTheCodeThePayloadAsksFor) {
  DevPayload p = Small();
  p.exitCode = GetParam().code;
  p.exitAtStep = GetParam().atStep;
  p.exitFlags = GetParam().flags;
  Place(p);
  EXPECT_EQ(Run(GetParam().extra), GetParam().expected);
  EXPECT_EQ(fs::exists(File("wuresults")), GetParam().resultWritten);
}

// Step 0 exits before any work, step 15 mid-run, and step 30 or later after the result is written.
// Code 0 asks for nothing, so the run finishes with 100. DEV_EXIT_ZERO ends with status 0 whatever
// the code, and -notermcheck suppresses an exit flagged with DEV_EXIT_UNLESS_NOTERMCHECK.
INSTANTIATE_TEST_SUITE_P(
    Codes, AskedExitTest,
    testing::Values(
        AskedExit{"AtOnce", 113, 0, 0, {}, 113, false},
        AskedExit{"MidRun", 77, 15, 0, {}, 77, false},
        AskedExit{"AtTheEnd", 114, 30, 0, {}, 114, true},
        AskedExit{"PastTheEnd", 114, 999, 0, {}, 114, true},
        AskedExit{"NoneAsked", 0, 0, 0, {}, 100, true},
        AskedExit{"ZeroAsked", 0, 10, DEV_EXIT_ZERO, {}, 0, false},
        AskedExit{"RestartFirst", 98, 0, DEV_EXIT_UNLESS_NOTERMCHECK, {}, 98, false},
        AskedExit{"RestartDone",
                  98,
                  0,
                  DEV_EXIT_UNLESS_NOTERMCHECK,
                  {"-notermcheck"},
                  100,
                  true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(CoreProgram, RefusesBadArgumentsAndAMissingPayload) {
  // No payload exists yet, so -bogus must be refused as an argument ahead of the missing payload.
  EXPECT_EQ(Run({"-bogus"}), BAD_ARGUMENTS);
  EXPECT_EQ(Run(), WORK_FILES_MISSING);
  // 5000 bytes match neither DEV_PAYLOAD_SIZE nor that size plus a ticket.
  WriteWholeFile(File("wudata"), std::string(5000, 'x'));
  EXPECT_EQ(Run(), BAD_WORK_FORMAT);
}

}  // namespace
