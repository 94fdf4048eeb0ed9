/*
 * Tests the instance check end to end by running a helper program in a child process, with TEMP
 * and the working directory set to a scratch folder for each test. RunCheck captures the child's
 * standard output and exit status. Tests compare them with exact log text, marker contents and
 * permissions. Parameterised suites cover the ways the tvx folder or the folder lock can be
 * unusable; cases that must hand files to another user are skipped unless run as root.
 */
#include "client/instance_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// status is the low byte of the exit code, so ClientExit(-1) shows as 255; pid is the child's, for
// comparing with the record it wrote.
struct CheckRun {
  int status;  // exit status, or -1 when it did not exit normally
  pid_t pid;
  std::string output;
};

// Each test has a scratch TEMP and a scratch working directory.
class InstanceCheckProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp);
    fs::create_directories(work);
  }

  fs::path Marker(const char* id = "3") const {
    return temp / "tvx" / (std::string("f") + id);
  }

  // Runs the helper program in work/ with TEMP set, TMPDIR unset.
  CheckRun RunCheck(const char* mode, const char* id = "3",
                    const std::string& tempValue = "") {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const std::string program =
        std::string(TVX_TESTPROG_DIR) + "/instance_check_testprog";
    const std::string tempText = tempValue.empty() ? temp.string() : tempValue;
    const pid_t child = fork();
    if (child == 0) {
      // The child's stdout goes into the pipe; both original pipe descriptors are then closed, so
      // only stdout holds the write end.
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      close(pipeFds[1]);
      // Codes 99 and 98 set a failed chdir or exec apart from the helper's own statuses.
      if (chdir(work.c_str()) != 0) _exit(99);
      setenv("TEMP", tempText.c_str(), 1);
      unsetenv("TMPDIR");
      execl(program.c_str(), program.c_str(), mode, id, static_cast<char*>(nullptr));
      _exit(98);
    }
    // Without closing the parent's write end, read would never see end of file and RunCheck would
    // hang.
    close(pipeFds[1]);
    CheckRun run{-1, child, ""};
    char buffer[512];
    // The whole output is read before waitpid, so a child writing more than the pipe holds cannot
    // block forever.
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
      run.output.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
  }

  std::string RecordOf(pid_t pid) const {
    // canonical matches the child's getcwd, which reports the scratch path with symbolic links
    // resolved.
    return std::to_string(pid) + "\n" + fs::canonical(work).string() + "\n";
  }

  // Members initialise in declaration order, so scratch_ must come before root, temp and work,
  // which are derived from it.
  const testsupport::ScratchFolder scratch_{"tvx-instance"};
  const fs::path root = scratch_.path();
  const fs::path temp = root / "temp";
  const fs::path work = root / "work";
};

// The ID of a process that has ended and been reaped.
pid_t DeadPid() {
  // Forked and reaped, so its ID names no live process, not even a zombie.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(InstanceCheckProcess, RecordsItselfInAPrivateDirectory) {
  const CheckRun run = RunCheck("check");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "done\n");
  EXPECT_EQ(ReadWholeFile(Marker()), RecordOf(run.pid));
  struct stat info;
  ASSERT_EQ(lstat((temp / "tvx").c_str(), &info), 0);
  // The folder the check creates must be private: mode 0700 exactly.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The first lines of every conflict report, for a holder pid and ID 3.
std::string ConflictHead(pid_t pid) {
  // Must match ReportConflictHead's two lines, with the machine ID fixed at 3 as in RunCheck's
  // default.
  return "\nA potential conflict was detected:\n\nProcess " + std::to_string(pid) +
         " is currently running and may also be a client with Mach. ID 3.\n";
}

TEST_F(InstanceCheckProcess, MarkerOfALiveProcessIsAConflict) {
  fs::create_directories(temp / "tvx");
  fs::permissions(temp / "tvx", fs::perms::owner_all);
  // This test process is alive and is not the checking one.
  WriteWholeFile(Marker(), std::to_string(getpid()) + "\n/srv/other client\n");

  const CheckRun run = RunCheck("check");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            ConflictHead(getpid()) +
                "Program will now exit. Upon restart, this check will not be done -- \n"
                "you may wish to check that no client is currently running in\n"
                "/srv/other client before restarting.\n\n");
  // After a conflict the marker is gone, whichever process it named.
  EXPECT_FALSE(fs::exists(Marker()));

  // The next start finds no marker and records itself.
  const CheckRun next = RunCheck("check");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(ReadWholeFile(Marker()), RecordOf(next.pid));
}

TEST_F(InstanceCheckProcess, MarkersThatNameNoOtherLiveProcessAreRewritten) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Each case overwrites the same marker and runs a fresh check, which must replace it with its
  // own record.
  const Case cases[] = {
      {"ended process", std::to_string(DeadPid()) + "\n/old\n"},
      {"process 0", "0\n/old\n"},
      {"no number", "client\n/old\n"},
      {"empty", ""},
      {"negative", "-1\n"},
  };
  fs::create_directories(temp / "tvx");
  fs::permissions(temp / "tvx", fs::perms::owner_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(Marker(), c.content);
    const CheckRun run = RunCheck("check");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "done\n");
    EXPECT_EQ(ReadWholeFile(Marker()), RecordOf(run.pid));
  }
}

TEST_F(InstanceCheckProcess, MarkerWithTheOwnIdIsNoConflict) {
  fs::create_directories(temp / "tvx");
  fs::permissions(temp / "tvx", fs::perms::owner_all);
  // The helper writes its own pid into the marker first, so the check finds itself named and goes
  // on.
  const CheckRun run = RunCheck("check-own");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "done\n");
  EXPECT_EQ(ReadWholeFile(Marker()), RecordOf(run.pid));
}

TEST_F(InstanceCheckProcess, RemoveDeletesWhateverTheMarkerNames) {
  fs::create_directories(temp / "tvx");
  fs::permissions(temp / "tvx", fs::perms::owner_all);
  WriteWholeFile(Marker(), std::to_string(getpid()) + "\n/running\n");
  // The marker names this live test process, yet removal deletes it without any check.
  const CheckRun run = RunCheck("remove");
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(fs::exists(Marker()));
}

TEST_F(InstanceCheckProcess, SymbolicLinksAreNotFollowed) {
  fs::create_directories(temp / "tvx");
  fs::permissions(temp / "tvx", fs::perms::owner_all);
  const fs::path victim = root / "victim";
  // Even a link to a file naming a live process is not read.
  WriteWholeFile(victim, std::to_string(getpid()) + "\n/precious\n");
  // The marker is a link to a file naming a live process; the check must neither read it nor
  // replace the link.
  fs::create_symlink(victim, Marker());

  const CheckRun check = RunCheck("check");
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.output, "done\n");
  EXPECT_EQ(ReadWholeFile(victim), std::to_string(getpid()) + "\n/precious\n");
  EXPECT_TRUE(fs::is_symlink(Marker()));

  const CheckRun remove = RunCheck("remove");
  EXPECT_EQ(remove.status, 0);
  // symlink_status looks at the link itself, so this proves that removal deleted the link rather
  // than its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Marker())));
  EXPECT_EQ(ReadWholeFile(victim), std::to_string(getpid()) + "\n/precious\n");
}

// Ways another user can take "<temp>/tvx" before this one: tests run as root,
// which may hand a folder to any uid.
struct TakenFolder {
  const char* what;
  bool needsRoot;
  // Builds one taken state at tvx; elsewhere is a private folder that a link may point to.
  void (*make)(const fs::path& tvx, const fs::path& elsewhere);
};

// Lets gtest print a parameter by its name in failure messages.
void PrintTo(const TakenFolder& taken, std::ostream* out) {
  *out << taken.what;
}

constexpr uid_t kOtherUid = 47103;

const TakenFolder kTakenFolders[] = {
    {"FolderOfAnotherUser", true,
     [](const fs::path& tvx, const fs::path&) {
       fs::create_directories(tvx);
       fs::permissions(tvx, fs::perms::owner_all);
       // Only root may chown a folder to another uid, hence needsRoot on this case.
       ASSERT_EQ(chown(tvx.c_str(), kOtherUid, kOtherUid), 0);
     }},
    {"LinkToAPrivateFolder", false,
     [](const fs::path& tvx, const fs::path& elsewhere) {
       fs::create_directory_symlink(elsewhere, tvx);
     }},
    {"FolderOthersMayWriteIn", false,
     [](const fs::path& tvx, const fs::path&) {
       fs::create_directories(tvx);
       // perms::all is 0777, so others may write in it.
       fs::permissions(tvx, fs::perms::all);
     }},
    {"PlainFile", false,
     [](const fs::path& tvx, const fs::path&) { WriteWholeFile(tvx, "not a folder\n"); }},
};

class TakenMarkerFolder : public InstanceCheckProcess,
                          public testing::WithParamInterface<TakenFolder> {
 protected:
  void SetUp() override {
    InstanceCheckProcess::SetUp();
    // GTEST_SKIP here skips the test body before any taken folder is made.
    if (GetParam().needsRoot && geteuid() != 0) {
      GTEST_SKIP() << "only root can give a folder to another user";
    }
    elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    GetParam().make(temp / "tvx", elsewhere);
    // The fallback folder, named by this user's effective uid.
    own = temp / ("tvx-" + std::to_string(geteuid()));
  }

  // Checks that the taken "tvx" gained nothing.
  void ExpectTakenFolderUntouched() const {
    // A link's target must gain nothing, and a real tvx folder, looked at without following links,
    // must stay empty.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (fs::is_directory(fs::symlink_status(temp / "tvx"))) {
      EXPECT_TRUE(fs::is_empty(temp / "tvx"));
    }
  }

  fs::path elsewhere, own;
};

TEST_P(TakenMarkerFolder, MarkerMovesToAPrivateFolderOfThisUserWithAWarning) {
  const CheckRun run = RunCheck("check");
  EXPECT_EQ(run.status, 0);
  // find rather than equality, since the warning is only part of the output.
  EXPECT_NE(run.output.find("Warning: " + (temp / "tvx").string() +
                            " is not a private folder of this user; the instance "
                            "marker is kept in " +
                            own.string() + "\n"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(run.output.ends_with("done\n")) << run.output;
  EXPECT_EQ(ReadWholeFile(own / "f3"), RecordOf(run.pid));
  struct stat info;
  ASSERT_EQ(lstat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The fallback must be a real folder, mode 0700, owned by this user.
  EXPECT_EQ(info.st_uid, geteuid());
  ExpectTakenFolderUntouched();
}

// Two clients with one machine ID still meet in the folder of their own.
TEST_P(TakenMarkerFolder, ConflictIsStillDetectedAndTheMarkerRemoved) {
  // The fallback already exists with a marker naming this live test process, as another client
  // with ID 3 would have left it.
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all);
  WriteWholeFile(own / "f3", std::to_string(getpid()) + "\n/srv/other client\n");
  const CheckRun run = RunCheck("check");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("\nProcess " + std::to_string(getpid()) +
                            " is currently running and may also be a client with "
                            "Mach. ID 3.\n"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(own / "f3"));

  // The marker is written again to show that removal also works in the fallback folder.
  WriteWholeFile(own / "f3", std::to_string(getpid()) + "\n/srv/other client\n");
  EXPECT_EQ(RunCheck("remove").status, 0);
  EXPECT_FALSE(fs::exists(own / "f3"));
  ExpectTakenFolderUntouched();
}

// When the folder of our own is taken too, there is no marker, and the log
// says so.
TEST_P(TakenMarkerFolder, NoMarkerWhenTheOwnFolderIsTakenToo) {
  // A link makes the fallback not private either, so neither folder can hold a marker.
  fs::create_directory_symlink(elsewhere, own);
  const CheckRun run = RunCheck("check");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Warning: Neither " + (temp / "tvx").string() + " nor " +
                            own.string() +
                            " is a private folder of this user; there is no "
                            "instance check\n"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(fs::is_symlink(own));
  ExpectTakenFolderUntouched();
}

INSTANTIATE_TEST_SUITE_P(Ways, TakenMarkerFolder, testing::ValuesIn(kTakenFolders),
                         [](const testing::TestParamInfo<TakenFolder>& param) {
                           // Each case is named by its what field.
                           return param.param.what;
                         });

// Holds the client folder's lock as a running client would, with its record.
class FolderHolder {
 public:
  FolderHolder(const fs::path& work, const std::string& record) {
    // O_CLOEXEC keeps the helper from inheriting this descriptor across exec, so the lock is held
    // by this test process alone; LOCK_NB makes an already held lock fail instead of waiting.
    fd_ = open((work / "tvx4.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(write(fd_, record.data(), record.size()),
              static_cast<ssize_t>(record.size()));
  }
  ~FolderHolder() { Release(); }
  void Release() {
    // Closing the only descriptor drops the flock lock, as a client's ending would.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The markers are no help here (the check finds none naming a live
// process): the folder itself is held.
TEST_F(InstanceCheckProcess, AFolderHeldByAnotherClientIsAConflict) {
  // The record's directory is not canonical, yet the expected report shows the canonical work
  // path: the last line names the checking process's own directory, not the holder's record.
  FolderHolder holder(work, std::to_string(getpid()) + "\n" + work.string() + "\n");
  const CheckRun run = RunCheck("check");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, ConflictHead(getpid()) +
                            "Program will now exit. Only one client at a time may "
                            "work in\n" +
                            fs::canonical(work).string() + ".\n\n");
  EXPECT_FALSE(fs::exists(Marker()));

  // The lock goes with its holder, however that ends.
  holder.Release();
  const CheckRun next = RunCheck("check");
  EXPECT_EQ(next.status, 0);
  // The next start writes its record into the lock file and records itself in the marker too.
  EXPECT_EQ(ReadWholeFile(work / "tvx4.lock"), RecordOf(next.pid));
  EXPECT_EQ(ReadWholeFile(Marker()), RecordOf(next.pid));
}

struct UnusableLock {
  const char* what;
  const char* reason;
  bool needsRoot;
};

void PrintTo(const UnusableLock& c, std::ostream* out) {
  *out << c.what;
}

class UnusableFolderLock : public InstanceCheckProcess,
                           public testing::WithParamInterface<UnusableLock> {};

// A lock file that is a link or another user's could be held or moved by
// someone else at will: the client does not start on it, and touches
// nothing behind it.
TEST_P(UnusableFolderLock, EndsTheStartAndTouchesNothing) {
  const UnusableLock& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const fs::path target = root / "elsewhere.txt";
  WriteWholeFile(target, "not the client's");
  // Link points tvx4.lock at target; otherwise tvx4.lock is a copy given to another uid.
  if (std::string(c.what) == "Link") {
    fs::create_symlink(target, work / "tvx4.lock");
  } else {
    fs::copy_file(target, work / "tvx4.lock");
    ASSERT_EQ(chown((work / "tvx4.lock").c_str(), 47114, 47114), 0);
  }
  const CheckRun run = RunCheck("check");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.output.find(std::string("+ Could not lock this client's folder "
                                        "(tvx4.lock: ") +
                            c.reason + "), exiting.\n"),
            std::string::npos)
      << run.output;
  // Neither the link's target nor the lock file may be written to.
  EXPECT_EQ(ReadWholeFile(target), "not the client's");
  EXPECT_EQ(ReadWholeFile(work / "tvx4.lock"), "not the client's");
  EXPECT_FALSE(fs::exists(Marker()));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnusableFolderLock,
    testing::Values(UnusableLock{"Link", "Too many levels of symbolic links", false},
                    UnusableLock{"AnotherUsersFile", "not a regular file of this user",
                                 true}),
    [](const testing::TestParamInfo<UnusableLock>& param) { return param.param.what; });

TEST_F(InstanceCheckProcess, NoMarkerForInvalidIdsOrLongPaths) {
  // IDs outside 1 to 8 create not even the tvx folder.
  for (const char* id : {"0", "9"}) {
    const CheckRun run = RunCheck("check", id);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(temp / "tvx")) << id;
  }
  // "<temp>/tvx/f3" of exactly 100 characters does not fit.
  const size_t room = 100 - std::string("/tvx/f3").size();
  const fs::path longTemp = root / std::string(room - root.string().size() - 1, 'd');
  ASSERT_EQ(longTemp.string().size() + 7, 100u);
  fs::create_directories(longTemp);
  const CheckRun tooLong = RunCheck("check", "3", longTemp.string());
  EXPECT_EQ(tooLong.output, "done\n");
  // tvx may be created, but no marker may be in it.
  EXPECT_TRUE(fs::is_empty(longTemp / "tvx") || !fs::exists(longTemp / "tvx"));

  // One character less fits.
  const fs::path fits = root / std::string(room - root.string().size() - 2, 'e');
  fs::create_directories(fits);
  const CheckRun ok = RunCheck("check", "3", fits.string());
  EXPECT_TRUE(fs::exists(fits / "tvx" / "f3"));
  EXPECT_EQ(ok.status, 0);
}

}  // namespace
