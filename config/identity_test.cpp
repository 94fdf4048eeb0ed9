// The identity stores and the default settings file, through scratch
// registry roots and a scratch "client.cfg".
#include "config/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config_test_support.h"
#include "config/settings_file.h"
#include "facts/settings.h"

namespace {

using config_test::CaptureConsole;
using config_test::ReadWholeFile;
using config_test::SettingsTest;
using config_test::UserIdBytes;
using config_test::WithoutStamps;
using config_test::WriteWholeFile;

namespace fs = std::filesystem;

// Every byte differs, so a wrong byte order in the stored value shows in the comparison.
constexpr uint64_t kUserId = 0x8877665544332211ull;

class UserIdStoreTest : public SettingsTest {};

// Saving must create only the machine root, leaving the user root uncreated, and the saved bytes
// must load back to the same ID.
TEST_F(UserIdStoreTest, SavesEightLittleEndianBytesInTheMachineRoot) {
  uint64_t id = kUserId;
  ASSERT_EQ(UserIdStore(&id, true), 0);
  EXPECT_EQ(ReadWholeFile(machineRoot_ / "Software/Quellwerk/Tarvex/UserID.bin"),
            UserIdBytes(kUserId));
  EXPECT_FALSE(fs::exists(userRoot_));
  uint64_t loaded = 0;
  ASSERT_EQ(UserIdStore(&loaded, false), 0);
  EXPECT_EQ(loaded, kUserId);
}

// Both roots hold an ID, and the machine root's 1 wins over the user root's 2.
TEST_F(UserIdStoreTest, MachineRootIsTriedFirst) {
  WriteWholeFile(machineRoot_ / "Software/Quellwerk/Tarvex/UserID.bin", UserIdBytes(1));
  WriteWholeFile(userRoot_ / "Software/Quellwerk/Tarvex/UserID.bin", UserIdBytes(2));
  uint64_t loaded = 0;
  ASSERT_EQ(UserIdStore(&loaded, false), 0);
  EXPECT_EQ(loaded, 1u);
}

// BlockMachineRoot places the machine root below a plain file, so it cannot be opened and the user
// root takes the ID.
TEST_F(UserIdStoreTest, UserRootServesWhenTheMachineRootCannot) {
  BlockMachineRoot();
  uint64_t id = kUserId;
  ASSERT_EQ(UserIdStore(&id, true), 0);
  EXPECT_EQ(ReadWholeFile(userRoot_ / "Software/Quellwerk/Tarvex/UserID.bin"),
            UserIdBytes(kUserId));
  uint64_t loaded = 0;
  ASSERT_EQ(UserIdStore(&loaded, false), 0);
  EXPECT_EQ(loaded, kUserId);
}

// With both roots blocked and no userid key, loading fails. Saving adds userid after the existing
// username in the same section.
TEST_F(UserIdStoreTest, SettingsFileServesWhenNeitherRootCan) {
  BlockBothRoots();
  WriteConfig("[settings]\nusername=Ada\n\n");
  ASSERT_EQ(ConfigLoad(&SettingsFile, "client.cfg"), 0);
  uint64_t loaded = 0;
  EXPECT_EQ(UserIdStore(&loaded, false), -1);

  // The leading zero bytes are not written: 0x00000000ABCDEF01 is stored as "ABCDEF01".
  uint64_t id = 0x00000000ABCDEF01ull;
  ASSERT_EQ(UserIdStore(&id, true), 0);
  EXPECT_EQ(Config(), "[settings]\nusername=Ada\nuserid=ABCDEF01\n\n");
  ASSERT_EQ(UserIdStore(&loaded, false), 0);
  EXPECT_EQ(loaded, id);
}

// "0" parses but is refused, and the caller's 7 stays untouched.
TEST_F(UserIdStoreTest, ZeroInTheSettingsFileIsNoId) {
  BlockBothRoots();
  WriteConfig("[settings]\nuserid=0\n\n");
  ASSERT_EQ(ConfigLoad(&SettingsFile, "client.cfg"), 0);
  uint64_t loaded = 7;
  EXPECT_EQ(UserIdStore(&loaded, false), -1);
  EXPECT_EQ(loaded, 7u);
}

// A folder named client.cfg stops the save, and the failure comes back as -1.
TEST_F(UserIdStoreTest, SaveThatCannotReachTheDiskFails) {
  BlockBothRoots();
  fs::create_directory(work_ / "client.cfg");  // nothing can replace a folder
  uint64_t id = kUserId;
  EXPECT_EQ(UserIdStore(&id, true), -1);
}

// The partner edition never creates a registry root, even though the machine root could be
// created.
TEST_F(UserIdStoreTest, PartnerEditionKeepsTheIdInTheSettingsFile) {
  ClientSubtype = CLIENT_SUBTYPE_PARTNER;
  uint64_t id = kUserId;
  ASSERT_EQ(UserIdStore(&id, true), 0);
  EXPECT_EQ(Config(), "[settings]\nuserid=8877665544332211\n\n");
  EXPECT_FALSE(fs::exists(machineRoot_));
}

// Subtype 3 is the screensaver edition, with its own key.
TEST_F(UserIdStoreTest, ScreensaverEditionHasAKeyOfItsOwn) {
  ClientSubtype = 3;
  uint64_t id = kUserId;
  ASSERT_EQ(UserIdStore(&id, true), 0);
  EXPECT_EQ(
      ReadWholeFile(machineRoot_ / "Software/Quellwerk/Tarvex Screensaver/UserID.bin"),
      UserIdBytes(kUserId));
}

// An unknown subtype prints exactly one line and fails.
TEST_F(UserIdStoreTest, UnknownEditionIsReported) {
  ClientSubtype = 9;
  uint64_t id = kUserId;
  int status = 0;
  const std::string out = CaptureConsole([&] { status = UserIdStore(&id, false); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, "Unknown Client subtype: 9\n");
}

class RegistryUserNameTest : public SettingsTest {
 protected:
  // Copies the C buffer into a string so the tests can compare names directly.
  int Read(std::string* name, int32_t* team) {
    char buffer[REGISTRY_NAME_SIZE] = {};
    const int status = RegistryUserName(buffer, team);
    *name = buffer;
    return status;
  }
  // The console edition's versioned subkey, which the tests expect CLIENT_VERSION to name.
  fs::path VersionKey() const { return machineRoot_ / "Software/Quellwerk/Tarvex/4.00"; }
};

TEST_F(RegistryUserNameTest, ReadsNameAndTeamOfTheVersionKey) {
  WriteWholeFile(VersionKey() / "Name.sz", "Grace");
  WriteWholeFile(VersionKey() / "TeamNum.sz", "1234");
  std::string name;
  int32_t team = -1;
  ASSERT_EQ(Read(&name, &team), 0);
  EXPECT_EQ(name, "Grace");
  EXPECT_EQ(team, 1234);
}

// First there is no TeamNum at all, then a binary one. Both give team 0 while the name still
// succeeds.
TEST_F(RegistryUserNameTest, TeamIsZeroUnlessAString) {
  WriteWholeFile(VersionKey() / "Name.sz", "Grace");
  std::string name;
  int32_t team = -1;
  ASSERT_EQ(Read(&name, &team), 0);
  EXPECT_EQ(team, 0);
  WriteWholeFile(VersionKey() / "TeamNum.bin", "77");
  team = -1;
  ASSERT_EQ(Read(&name, &team), 0);
  EXPECT_EQ(team, 0);
}

// A missing key, a binary name, and a 100-character name all fail. 99 characters plus the
// terminator exactly fill REGISTRY_NAME_SIZE.
TEST_F(RegistryUserNameTest, NameMustBeAStringThatFitsItsBuffer) {
  std::string name;
  int32_t team = 0;
  EXPECT_EQ(Read(&name, &team), -1);  // no key at all
  WriteWholeFile(VersionKey() / "Name.bin", "Grace");
  EXPECT_EQ(Read(&name, &team), -1);
  fs::remove(VersionKey() / "Name.bin");
  WriteWholeFile(VersionKey() / "Name.sz", std::string(100, 'n'));
  EXPECT_EQ(Read(&name, &team), -1);
  WriteWholeFile(VersionKey() / "Name.sz", std::string(99, 'n'));
  ASSERT_EQ(Read(&name, &team), 0);
  EXPECT_EQ(name, std::string(99, 'n'));
}

// The console edition reads only the machine root, so a name in the user root is not found.
TEST_F(RegistryUserNameTest, OnlyTheMachineRootHoldsTheConsoleName) {
  WriteWholeFile(userRoot_ / "Software/Quellwerk/Tarvex/4.00/Name.sz", "Grace");
  std::string name;
  int32_t team = 0;
  EXPECT_EQ(Read(&name, &team), -1);
}

// Subtypes 1 and 4 share the versioned key, 3 uses the screensaver key, and 5 uses the partner key
// in the user root. Both roots are wiped each round, so no earlier edition's value can answer for
// a later one.
TEST_F(RegistryUserNameTest, EachEditionHasItsKey) {
  struct Case {
    int32_t subtype;
    fs::path value;
  };
  const Case cases[] = {
      {1, "registry-machine/Software/Quellwerk/Tarvex/4.00/Name.sz"},
      {3, "registry-machine/Software/Quellwerk/Tarvex Screensaver/Name.sz"},
      {4, "registry-machine/Software/Quellwerk/Tarvex/4.00/Name.sz"},
      {5, "registry-user/Software/Vantor/DeRudezo/UserName.sz"},
  };
  for (const Case& c : cases) {
    fs::remove_all(machineRoot_);
    fs::remove_all(userRoot_);
    WriteWholeFile(scratch_ / c.value, "Edition " + std::to_string(c.subtype));
    ClientSubtype = c.subtype;
    std::string name;
    int32_t team = 0;
    ASSERT_EQ(Read(&name, &team), 0) << c.subtype;
    EXPECT_EQ(name, "Edition " + std::to_string(c.subtype));
  }
  // Subtype 6 is unknown and is reported on standard output.
  ClientSubtype = 6;
  std::string name;
  int32_t team = 0;
  int status = 0;
  const std::string out = CaptureConsole([&] { status = Read(&name, &team); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, "Unknown Client subtype: 6\n");
}

class DefaultsTest : public SettingsTest {};

// The expected file when neither a stored file nor a registry name exists.
constexpr const char* kFreshDefaults =
    "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n"
    "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n";

// Besides the content, the fresh file must have mode 0600.
TEST_F(DefaultsTest, FreshFileHoldsTheDefaultsAndOnlyItsOwnerMayReadIt) {
  ASSERT_EQ(SettingsWriteDefaults(), 0);
  EXPECT_EQ(Config(), kFreshDefaults);
  struct stat info {};
  ASSERT_EQ(stat("client.cfg", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// "0042" becomes team=42, and the registry name replaces Anonymous.
TEST_F(DefaultsTest, RegistryNameAndTeamReplaceAnonymous) {
  WriteWholeFile(machineRoot_ / "Software/Quellwerk/Tarvex/4.00/Name.sz", "Grace");
  WriteWholeFile(machineRoot_ / "Software/Quellwerk/Tarvex/4.00/TeamNum.sz", "0042");
  ASSERT_EQ(SettingsWriteDefaults(), 0);
  EXPECT_EQ(Config(),
            "[settings]\nusername=Grace\nteam=42\nasknet=no\n\n"
            "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n");
}

// When the proxy is unusable, active and asknet become "no" and missing or bad keys get their
// defaults. With usereg=yes an incomplete proxy is kept active, and only host and port are added.
TEST_F(DefaultsTest, StoredConnectionSettingsStayUnlessTheyCannotLoad) {
  // A file that fails to load only for want of a user ID keeps how it
  // connects; one whose proxy cannot be used gets the five defaults.
  const struct {
    const char* name;
    const char* http;  // the stored [http] section
    const char* expected;
  } cases[] = {
      {"own proxy",
       "[http]\nactive=yes\nhost=proxy.example\nport=3128\nusereg=no\nusepasswd=yes\n\n",
       "[settings]\nusername=Ada\nasknet=yes\nmachineid=4\n\n"
       "[http]\nactive=yes\nhost=proxy.example\nport=3128\nusereg=no\nusepasswd=yes\n\n"},
      {"system settings, proxy keys incomplete", "[http]\nactive=yes\nusereg=yes\n\n",
       "[settings]\nusername=Ada\nasknet=yes\nmachineid=4\n\n"
       "[http]\nactive=yes\nusereg=yes\nhost=localhost\nport=8080\n\n"},
      {"proxy without a host",
       "[http]\nactive=yes\nport=3128\nusereg=no\nusepasswd=yes\n\n",
       "[settings]\nusername=Ada\nasknet=no\nmachineid=4\n\n"
       "[http]\nactive=no\nport=8080\nusereg=no\nusepasswd=yes\nhost=localhost\n\n"},
      {"proxy without a port", "[http]\nactive=yes\nhost=proxy.example\n\n",
       "[settings]\nusername=Ada\nasknet=no\nmachineid=4\n\n"
       "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(std::string("[settings]\nusername=Ada\nasknet=yes\nmachineid=4\n\n") +
                c.http + "[core]\npriority=96\n\n");
    // The registry name is written every round, yet Ada stays in every expected file, so a stored
    // username wins.
    WriteWholeFile(machineRoot_ / "Software/Quellwerk/Tarvex/4.00/Name.sz", "Grace");
    ASSERT_EQ(SettingsWriteDefaults(), 0);
    EXPECT_EQ(Config(), std::string(c.expected) + "[core]\npriority=96\n\n");
  }
}

// An empty file counts as unreadable and is replaced whole.
TEST_F(DefaultsTest, UnreadableFileIsReplacedByTheDefaults) {
  WriteConfig("");
  ASSERT_EQ(SettingsWriteDefaults(), 0);
  EXPECT_EQ(Config(), kFreshDefaults);
}

// The working folder is removed while it is still current, so no file can be created in it. The
// status must also differ from SETTINGS_FILE_LEFT.
TEST_F(DefaultsTest, SaveFailureIsReturned) {
  // A folder that is gone takes no new file.
  fs::create_directory(work_ / "gone");
  fs::current_path(work_ / "gone");
  fs::remove(work_ / "gone");
  const int status = SettingsWriteDefaults();
  fs::current_path(work_);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, SETTINGS_FILE_LEFT);
}

class CompletedCountTest : public SettingsTest {
 protected:
  std::string Count() {
    return WithoutStamps(CaptureConsole([] { CountCompletedUnit(); }));
  }
  // ASSERT inside a helper stops only the helper, so callers continue even after a failed load.
  void LoadFile(const std::string& text) {
    WriteConfig(text);
    ASSERT_EQ(ConfigLoad(&SettingsFile, "client.cfg"), 0);
  }
};

// The first count finds no local key and 0 in memory, so it writes local=1 and leaves memory at 0.
// The second count, still at 0, reads the file's 1, raises it to 2 and keeps 2 in memory.
TEST_F(CompletedCountTest, FirstCountStartsTheFileAndLaterOnesCountOn) {
  LoadFile("[settings]\nmachineid=1\n\n");
  EXPECT_EQ(Count(), "+ Starting local stats count at 1\n");
  EXPECT_EQ(Config(), "[settings]\nmachineid=1\nlocal=1\n\n");
  EXPECT_EQ(Settings.unitsCompleted, 0u);

  EXPECT_EQ(Count(), "+ Number of Units Completed: 2\n\n");
  EXPECT_EQ(Config(), "[settings]\nmachineid=1\nlocal=2\n\n");

  // From now on the count in memory is what counts.
  ConfigSet(&SettingsFile, "settings", "local", "100");
  // Memory holds 2, so the file's 100 is ignored and 3 is written over it.
  EXPECT_EQ(Count(), "+ Number of Units Completed: 3\n\n");
  EXPECT_EQ(Config(), "[settings]\nmachineid=1\nlocal=3\n\n");
}

// The file's 41 is read once and written back as 42.
TEST_F(CompletedCountTest, CountingGoesOnFromTheFile) {
  LoadFile("[settings]\nlocal=41\n\n");
  EXPECT_EQ(Count(), "+ Number of Units Completed: 42\n\n");
  EXPECT_EQ(Config(), "[settings]\nlocal=42\n\n");
}

// Two threads each count 25 times starting from the file's 1. Only the lock inside
// CountCompletedUnit keeps their read-raise-write steps apart.
TEST_F(CompletedCountTest, ThreadsCountingAtOnceLoseNoUnit) {
  LoadFile("[settings]\nlocal=1\n\n");
  LogVerbosity = 2;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) CountCompletedUnit();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 1 + 2 × 25 = 51. Any lost update would leave a smaller count both in memory and in the file.
  EXPECT_EQ(Settings.unitsCompleted, 1u + 2 * kPerThread);
  EXPECT_EQ(Config(), "[settings]\nlocal=51\n\n");
}

}  // namespace
