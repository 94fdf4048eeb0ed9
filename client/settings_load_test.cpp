// SettingsLoad driven through real files: a scratch "client.cfg", scratch
// registry roots, and the console text the loader logs.
#include "client/settings_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "client/settings_load_test_support.h"
#include "protocol/network_limits.h"

namespace {

using config_test::SettingsLoadFixture;

// The loader logs this ID as 123456789ABCDEF, without the leading zero, and seeds rand with its
// low 32 bits, 0x89ABCDEF.
constexpr uint64_t kUserId = 0x0123456789ABCDEFull;

// A loadable file around the given sections; the proxy switches are present
// so that nothing is written back unless a test leaves one out.
std::string Loadable(const std::string& settings, const std::string& rest = "") {
  return "[settings]\nmachineid=2\n" + settings + "\n[http]\nusereg=no\nactive=no\n\n" +
         rest;
}

// Every test in this fixture starts with a stored user ID, so no load asks the server for one.
class SettingsLoadTest : public SettingsLoadFixture {
 protected:
  void SetUp() override {
    SettingsLoadFixture::SetUp();
    StoreUserId(kUserId);
  }
};

// The test expects both a missing file and an empty one to fail before the loader logs a single
// line.
TEST_F(SettingsLoadTest, MissingOrEmptyFileFailsSilently) {
  std::string log;
  EXPECT_EQ(RunLoad(&log), -1);
  EXPECT_EQ(log, "");
  WriteConfig("");
  EXPECT_EQ(RunLoad(&log), -1);
  EXPECT_EQ(log, "");
}

// Lines come in SettingsLoad's call order: the connect policy, the user name with its team, the
// user ID and the machine ID with a blank line after it. The core options and the limits add
// nothing here, and active=no keeps any proxy line out.
TEST_F(SettingsLoadTest, LogsTheSettingsInOrder) {
  WriteConfig(Loadable("username=Ada\nteam=42\nasknet=no\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(log,
            "- Ask before connecting: No\n"
            "- User name: Ada (Team 42)\n"
            "- User ID = 123456789ABCDEF\n"
            "- Machine ID: 2\n"
            "\n");
  EXPECT_EQ(Settings.userId, kUserId);
  EXPECT_EQ(Settings.machineId, 2u);
}

// Without a team key, LogUserName closes the name line with a bare newline, so the user ID line
// follows directly.
TEST_F(SettingsLoadTest, UserNameLineEndsWithoutATeam) {
  WriteConfig(Loadable("username=Ada\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_NE(log.find("- User name: Ada\n- User ID"), std::string::npos) << log;
}

// At verbosity 2 the test expects every progress line to stay silent, including the Mordane mode
// line that type=2 would otherwise bring.
TEST_F(SettingsLoadTest, NothingIsPrintedBelowTheMessagesLevel) {
  WriteConfig(Loadable("username=Ada\nteam=1\nasknet=yes\n", "[clienttype]\ntype=2\n"));
  LogVerbosity = 2;
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(log, "");
}

TEST_F(SettingsLoadTest, TheTwoYesTestsAreKeptApart) {
  struct Case {
    const char* value;
    bool strictYes;  // asknet
    bool letterYes;  // disableassembly, ignoredeadlines, nonet
  };
  // From these cases, asknet counts only text that begins with a lowercase "yes", so "yesterday"
  // passes and "Yes" fails. The letter test counts a leading Y or y. Neither skips a leading
  // blank, unlike the idleonly and mainsonly switches.
  const Case cases[] = {
      {"yes", true, true},       {"Yes", false, true}, {"YES", false, true},
      {"yesterday", true, true}, {"ye", false, true},  {"y", false, true},
      {"no", false, false},      {"", false, false},   {" yes", false, false},
  };
  for (const Case& c : cases) {
    const std::string v = c.value;
    WriteConfig(Loadable("asknet=" + v + "\n",
                         "[core]\ndisableassembly=" + v + "\nignoredeadlines=" + v +
                             "\n\n[clienttype]\ntype=2\nnonet=" + v + "\n"));
    std::string log;
    ASSERT_EQ(RunLoad(&log), 0) << v;
    EXPECT_EQ(Settings.askBeforeConnecting, c.strictYes) << v;
    // connectionPermitted is read with load() and is always set to the inverse of
    // askBeforeConnecting.
    EXPECT_EQ(Settings.connectionPermitted.load(), !c.strictYes) << v;
    EXPECT_NE(log.find(c.strictYes ? "- Ask before connecting: Yes\n"
                                   : "- Ask before connecting: No\n"),
              std::string::npos)
        << v;
    EXPECT_EQ(Settings.assemblyEnabled, !c.letterYes) << v;
    EXPECT_EQ(Settings.deadlinesHonoured, !c.letterYes) << v;
    EXPECT_EQ(Settings.batchMode, c.letterYes) << v;
  }
}

// Values given under [core] are taken as written; the second load shows the defaults when the keys
// are absent.
TEST_F(SettingsLoadTest, CoreOptionsAndTheirDefaults) {
  WriteConfig(Loadable("", "[core]\npriority=96\ncpuusage=50\ncheckpoint=30\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Settings.corePriority, 96);
  EXPECT_EQ(Settings.cpuUsage, 50);
  EXPECT_EQ(Settings.checkpointMinutes, 30);

  // The checkpoint is not checked here, because an absent checkpoint keeps whatever interval the
  // first load set.
  WriteConfig(Loadable(""));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Settings.corePriority, 0);
  EXPECT_EQ(Settings.cpuUsage, 100);
  EXPECT_TRUE(Settings.assemblyEnabled);
  EXPECT_TRUE(Settings.deadlinesHonoured);
}

TEST_F(SettingsLoadTest, CoresRunConfinedUnlessSandboxBeginsWithN) {
  struct Case {
    const char* line;  // in [settings]; empty: no sandbox key
    bool confined;
  };
  // Only a value whose first character is N or n turns confinement off; "off", an empty value and
  // " no" (with its leading blank) all stay confined.
  const Case cases[] = {{"", true},
                        {"sandbox=no\n", false},
                        {"sandbox=No\n", false},
                        {"sandbox=n\n", false},
                        {"sandbox=yes\n", true},
                        {"sandbox=\n", true},
                        {"sandbox=off\n", true},
                        {"sandbox= no\n", true}};
  for (const Case& c : cases) {
    // The field is set to the opposite of the expected result first, so each case proves that the
    // loader itself wrote it.
    Settings.coreSandbox = !c.confined;
    WriteConfig(Loadable(c.line));
    std::string log;
    ASSERT_EQ(RunLoad(&log), 0) << c.line;
    EXPECT_EQ(Settings.coreSandbox, c.confined) << c.line;
  }
}

TEST_F(SettingsLoadTest, CheckpointOutsideItsRangeBecomesFifteen) {
  struct Case {
    const char* value;
    int32_t minutes;
  };
  // The test expects 3 and 30 to be kept and 2 and 31 to be reset to 15; "abc" and "-5" are also
  // reset to 15 by the range check.
  const Case cases[] = {{"2", 15},  {"31", 15},  {"3", 3},
                        {"30", 30}, {"abc", 15}, {"-5", 15}};
  for (const Case& c : cases) {
    WriteConfig(Loadable("", std::string("[core]\ncheckpoint=") + c.value + "\n"));
    std::string log;
    ASSERT_EQ(RunLoad(&log), 0);
    EXPECT_EQ(Settings.checkpointMinutes, c.minutes) << c.value;
  }
}

// The first load expects 15. The third load has no checkpoint key, yet it must keep the 20 from
// the second load, because LoadCoreOptions only range-checks a value it already holds.
TEST_F(SettingsLoadTest, MissingCheckpointKeepsTheIntervalHeldBefore) {
  std::string log;
  WriteConfig(Loadable(""));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Settings.checkpointMinutes, 15);
  WriteConfig(Loadable("", "[core]\ncheckpoint=20\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  WriteConfig(Loadable(""));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Settings.checkpointMinutes, 20);
}

TEST_F(SettingsLoadTest, MachineIdIsHexadecimalFromOneToEight) {
  struct Case {
    const char* line;  // the machineid line, or none
    uint32_t id;
    bool rewritten;
  };
  // The ID is read as hexadecimal, so "10" is 16 and, like 9, lies above 8. 0 lies below 1, and
  // "zz" cannot be read. Each of these, and an absent key, becomes 1 and is saved back to the
  // file.
  const Case cases[] = {
      {"machineid=8\n", 8, false},
      {"machineid=1\n", 1, false},
      {"machineid=10\n", 1, true},
      {"machineid=0\n", 1, true},
      {"machineid=9\n", 1, true},
      {"machineid=zz\n", 1, true},
      {"", 1, true},
  };
  for (const Case& c : cases) {
    const std::string file = std::string("[settings]\n") + c.line +
                             "username=Ada\n\n[http]\nusereg=no\nactive=no\n\n";
    WriteConfig(file);
    std::string log;
    ASSERT_EQ(RunLoad(&log), 0) << c.line;
    EXPECT_EQ(Settings.machineId, c.id) << c.line;
    EXPECT_NE(log.find("- Machine ID: " + std::to_string(c.id) + "\n\n"),
              std::string::npos);
    // An untouched file must come back byte for byte. A bad machineid line is replaced where it
    // stood, and an absent one is added at the end of [settings], after username.
    if (!c.rewritten) {
      EXPECT_EQ(Config(), file);
    } else if (c.line[0] != '\0') {
      EXPECT_EQ(
          Config(),
          "[settings]\nmachineid=1\nusername=Ada\n\n[http]\nusereg=no\nactive=no\n\n")
          << c.line;
    } else {
      EXPECT_EQ(
          Config(),
          "[settings]\nusername=Ada\nmachineid=1\n\n[http]\nusereg=no\nactive=no\n\n");
    }
  }
}

TEST_F(SettingsLoadTest, MdnTypeBringsBatchModeUnlessAnOptionAsksForSpecialWork) {
  struct Case {
    // A pointer to one OptionFlags member that the case switches on; nullptr means that no option
    // is set.
    bool OptionFlags::*option;  // or none
    bool mdnMode;
  };
  const Case cases[] = {{nullptr, true},
                        {&OptionFlags::advMethods, false},
                        {&OptionFlags::internal, false},
                        {&OptionFlags::betaTeam, false}};
  for (const Case& c : cases) {
    // Options is cleared for each case, so a flag set by an earlier case cannot suppress batch
    // mode in a later one.
    Options = OptionFlags{};
    if (c.option != nullptr) Options.*c.option = true;
    WriteConfig(Loadable("", "[clienttype]\ntype=2\nnonet=yes\n"));
    std::string log;
    ASSERT_EQ(RunLoad(&log), 0);
    EXPECT_EQ(Settings.clientType, CLIENT_TYPE_MDN);
    EXPECT_EQ(Settings.batchMode, c.mdnMode);
    EXPECT_EQ(log.find("- Mordane mode\n") != std::string::npos, c.mdnMode);
  }
}

// LoadClientType returns before reading nonet for any type other than CLIENT_TYPE_MDN, so type 1
// gets no batch mode and no Mordane line.
TEST_F(SettingsLoadTest, OtherClientTypesNeverBatch) {
  WriteConfig(Loadable("", "[clienttype]\ntype=1\nnonet=yes\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Settings.clientType, CLIENT_TYPE_TVX);
  EXPECT_FALSE(Settings.batchMode);
  EXPECT_EQ(log.find("Mordane"), std::string::npos);
}

// The test expects an [http] section with usereg=no and active=no to be added, and no system
// settings or proxy address to be used.
TEST_F(SettingsLoadTest, MissingProxySwitchesAreWrittenAsNo) {
  WriteConfig("[settings]\nmachineid=1\n\n");
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Config(), "[settings]\nmachineid=1\n\n[http]\nusereg=no\nactive=no\n\n");
  EXPECT_FALSE(Settings.useSystemSettings);
  EXPECT_EQ(Settings.proxyAddress, 0u);
}

TEST_F(SettingsLoadTest, FileWithoutUseregGetsItAndKeepsItsProxy) {
  const std::string http =
      "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=no\n\n";
  WriteConfig("[settings]\nmachineid=1\n\n" + http);
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Config(),
            "[settings]\nmachineid=1\n\n[http]\nactive=yes\nhost=127.0.0.1\nport=3128\n"
            "usepasswd=no\nusereg=no\n\n");
  EXPECT_EQ(Settings.proxyAddress, 0x7F000001u);
  EXPECT_EQ(Settings.proxyPort, 3128);
  EXPECT_NE(log.find("- Proxy: 127.0.0.1:3128\n"), std::string::npos) << log;
}

// With usereg=yes the proxy host is never resolved or logged, and the system-settings line comes
// straight after the connect-policy line at the very start of the log.
TEST_F(SettingsLoadTest, SystemSettingsSkipTheProxy) {
  WriteConfig(
      "[settings]\nmachineid=1\n\n[http]\nusereg=yes\nactive=yes\nhost=127.0.0.1\n"
      "port=3128\n\n");
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_TRUE(Settings.useSystemSettings);
  EXPECT_EQ(Settings.proxyAddress, 0u);
  EXPECT_EQ(
      log.rfind("- Ask before connecting: No\n- Use IE connection settings: Yes\n", 0),
      0u)
      << log;
  EXPECT_EQ(log.find("Proxy"), std::string::npos);
}

TEST_F(SettingsLoadTest, ProxyPortKeepsItsLowSixteenBits) {
  struct Case {
    const char* port;
    uint16_t kept;
  };
  // Only the low sixteen bits of the port are kept: 70000 - 65536 = 4464, 65536 gives 0, and
  // unreadable text also gives 0.
  const Case cases[] = {{"8080", 8080}, {"70000", 4464}, {"65536", 0}, {"abc", 0}};
  for (const Case& c : cases) {
    WriteConfig(std::string("[settings]\nmachineid=1\n\n[http]\nusereg=no\nactive=yes\n"
                            "host=localhost\nusepasswd=no\nport=") +
                c.port + "\n\n");
    std::string log;
    ASSERT_EQ(RunLoad(&log), 0) << c.port;
    EXPECT_EQ(Settings.proxyPort, c.kept) << c.port;
    EXPECT_EQ(Settings.proxyAddress, 0x7F000001u);
    EXPECT_NE(log.find("- Proxy: localhost:" + std::to_string(c.kept) + "\n"),
              std::string::npos)
        << log;
  }
}

// A host that cannot be resolved leaves the address at 0, so the client connects directly. The
// port is still kept, and both the failure line and the proxy line are logged.
TEST_F(SettingsLoadTest, UnresolvableProxyHostMeansNoProxyButIsStillLogged) {
  WriteConfig(
      "[settings]\nmachineid=1\n\n[http]\nusereg=no\nactive=yes\n"
      "host=no-such-host.invalid\nport=3128\nusepasswd=no\n\n");
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Settings.proxyAddress, 0u);
  EXPECT_EQ(Settings.proxyPort, 3128);
  EXPECT_NE(log.find("Failed to resolve hostname for proxy. Will connect directly.\n"
                     "- Proxy: no-such-host.invalid:3128\n"),
            std::string::npos)
      << log;
}

// Without a host, the complaint names the program. Without a port, the proxy line is left without
// its newline, so the complaint runs on after the host, and proxyPort is left at 0.
TEST_F(SettingsLoadTest, ProxyWithoutHostOrPortFails) {
  std::string log;
  WriteConfig("[settings]\nmachineid=1\n\n[http]\nusereg=no\nactive=yes\nport=3128\n\n");
  EXPECT_EQ(RunLoad(&log), -1);
  EXPECT_EQ(log,
            "- Ask before connecting: No\nBad proxy settings. Use tvx4 -config to "
            "reconfigure\n");

  WriteConfig(
      "[settings]\nmachineid=1\n\n[http]\nusereg=no\nactive=yes\nhost=127.0.0.1\n\n");
  EXPECT_EQ(RunLoad(&log), -1);
  EXPECT_EQ(log,
            "- Ask before connecting: No\n- Proxy: 127.0.0.1+ Bad proxy settings. Please "
            "reconfigure\n");
  EXPECT_EQ(Settings.proxyPort, 0);
}

// The complaint drops the directory from the program name and keeps only its first 30 characters,
// so the name ends at "for-t".
TEST_F(SettingsLoadTest, ProgramNameInTheComplaintIsCutToThirtyCharacters) {
  ProgramNameSet("/usr/bin/a-very-long-program-name-for-the-client-of-tarvex");
  WriteConfig("[settings]\nmachineid=1\n\n[http]\nusereg=no\nactive=yes\n\n");
  std::string log;
  EXPECT_EQ(RunLoad(&log), -1);
  EXPECT_NE(log.find("Use a-very-long-program-name-for-t -config"), std::string::npos)
      << log;
}

std::string ProxyFile(const std::string& login) {
  return "[settings]\nmachineid=1\n\n[http]\nusereg=no\nactive=yes\nhost=127.0.0.1\nport="
         "3128\n" +
         login + "\n";
}

// The trailing 0xFF byte marks the password as stored this way, and a taken password adds the
// "Proxy password enabled" line after the proxy line.
TEST_F(SettingsLoadTest, StoredProxyPasswordIsUnscrambled) {
  // "pa$s" stored as each byte plus 5, then the marker byte 0xFF.
  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=bob\nproxy_passwd=uf)x\xFF\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_STREQ(Settings.proxyUserName, "bob");
  EXPECT_STREQ(Settings.proxyPassword, "pa$s");
  EXPECT_NE(log.find("- Proxy: 127.0.0.1:3128\n- Proxy password enabled\n"),
            std::string::npos)
      << log;
}

// Without the marker byte, the same text is taken exactly as written.
TEST_F(SettingsLoadTest, ProxyPasswordWithoutTheMarkerIsPlainText) {
  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=bob\nproxy_passwd=uf)x\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_STREQ(Settings.proxyPassword, "uf)x");
}

// usepasswd=no clears a login taken earlier. A login without proxy_passwd also clears both fields
// and logs no password line.
TEST_F(SettingsLoadTest, ProxyLoginIsClearedWhenNotWanted) {
  std::string log;
  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=bob\nproxy_passwd=pw\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  ASSERT_STREQ(Settings.proxyUserName, "bob");

  WriteConfig(ProxyFile("usepasswd=no\nproxy_name=bob\nproxy_passwd=pw\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_STREQ(Settings.proxyUserName, "");
  EXPECT_STREQ(Settings.proxyPassword, "");

  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=bob\nproxy_passwd=pw\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=carol\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_STREQ(Settings.proxyUserName, "");
  EXPECT_STREQ(Settings.proxyPassword, "");
  EXPECT_EQ(log.find("password enabled"), std::string::npos);
}

// An absent usepasswd is added to the end of [http] as "no", so the login given in the file is not
// taken.
TEST_F(SettingsLoadTest, MissingUsepasswdIsWrittenAsNo) {
  WriteConfig(ProxyFile("proxy_name=bob\nproxy_passwd=pw\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Config(), ProxyFile("proxy_name=bob\nproxy_passwd=pw\nusepasswd=no\n"));
  EXPECT_STREQ(Settings.proxyUserName, "");
}

// An empty proxy_name keeps the whole earlier login, password included, instead of taking the new
// password.
TEST_F(SettingsLoadTest, EmptyProxyNameLeavesTheLoginAsItWas) {
  std::string log;
  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=bob\nproxy_passwd=pw\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=\nproxy_passwd=other\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_STREQ(Settings.proxyUserName, "bob");
  EXPECT_STREQ(Settings.proxyPassword, "pw");
}

// A 64-character name is not taken, and the test expects an empty name, while a 63-character
// password fits. In the second load, the 64-character password is refused, so the 63-character one
// from the first load stays.
TEST_F(SettingsLoadTest, ProxyTextsOfSixtyFourCharactersAreNotTaken) {
  const std::string long64(64, 'n');
  const std::string fits63(63, 'p');
  std::string log;
  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=" + long64 +
                        "\nproxy_passwd=" + fits63 + "\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_STREQ(Settings.proxyUserName, "");
  EXPECT_EQ(std::string(Settings.proxyPassword), fits63);

  WriteConfig(ProxyFile("usepasswd=yes\nproxy_name=bob\nproxy_passwd=" + long64 + "\n"));
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_STREQ(Settings.proxyUserName, "bob");
  EXPECT_EQ(std::string(Settings.proxyPassword), fits63);  // kept from before, as it was
}

// Reseeding with the low 32 bits of the user ID must replay the same first rand() value the
// loader's seed produced.
TEST_F(SettingsLoadTest, RandomGeneratorIsSeededWithTheUserId) {
  WriteConfig(Loadable(""));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  const int first = rand();
  srand(static_cast<unsigned>(kUserId & 0xFFFFFFFFu));
  EXPECT_EQ(first, rand());
}

// With the machine root blocked, the user ID is read from UserID.bin under the user root, and all
// sixteen hexadecimal digits appear in the log.
TEST_F(SettingsLoadTest, UserIdFromTheUserRootWhenTheMachineRootCannotBeUsed) {
  BlockMachineRoot();
  config_test::WriteWholeFile(userRoot_ / config_test::kTarvexKey / "UserID.bin",
                              config_test::UserIdBytes(0xFEDCBA9876543210ull));
  WriteConfig(Loadable(""));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Settings.userId, 0xFEDCBA9876543210ull);
  EXPECT_NE(log.find("- User ID = FEDCBA9876543210\n"), std::string::npos);
}

// The partner subtype compares the name in the file with the registry's UserName (only the first
// 250 characters). The warning starts with a newline, which ends the name line, so the team lands
// on a line of its own.
TEST_F(SettingsLoadTest, PartnerEditionWarnsWhenTheRegistryNameDiffers) {
  ClientSubtype = CLIENT_SUBTYPE_PARTNER;
  const auto partnerKey = userRoot_ / "Software" / "Vantor" / "DeRudezo";
  config_test::WriteWholeFile(partnerKey / "UserName.sz", "Grace");
  WriteConfig(Loadable("username=Ada\nteam=5\nuserid=ABC\n"));
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_NE(
      log.find(
          "- User name: Ada\nWarning: Username from client.cfg didn't match registry "
          "(Ada vs Grace)\n (Team 5)\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(Settings.userId, 0xABCu);  // the partner edition keeps it in the file

  // Once the registry name matches, no warning is logged and the team follows the name on the same
  // line.
  config_test::WriteWholeFile(partnerKey / "UserName.sz", "Ada");
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_NE(log.find("- User name: Ada (Team 5)\n"), std::string::npos) << log;
}

}  // namespace

namespace {

// The caps and the daily limit reach the transfers; values that cannot be
// read are named in the log and restrict rather than free.
TEST_F(SettingsLoadTest, NetworkLimitsAndTheirErrors) {
  // The cases expect 64k = 65536, 2M = 2097152 and 1G = 1073741824. "64 kB/s" cannot be read, and
  // 100 lies below the least cap, so both give 1024. An unreadable daily limit turns the limit on
  // with a value of 0.
  struct Case {
    const char* lines;
    uint64_t download;
    uint64_t upload;
    bool limitOn;
    uint64_t limit;
    const char* logged;  // a line the log must hold; nothing: no error
  };
  const Case cases[] = {
      {"", 0, 0, false, 0, nullptr},
      {"downloadcap=64k\nuploadcap=2M\ndailylimit=1G\n", 65536, 2097152, true,
       1073741824, "- Download cap: 65536 bytes a second\n"},
      {"downloadcap=0\nuploadcap=0\ndailylimit=0\n", 0, 0, false, 0, nullptr},
      {"downloadcap=64 kB/s\n", 1024, 0, false, 0,
       "- Error: [settings] downloadcap = \"64 kB/s\" is not a rate of 1k or more "
       "(write bytes a second, e.g. 65536, 64k or 2M, or 0 for none); 1k is used until "
       "mended\n"},
      {"uploadcap=100\n", 0, 1024, false, 0,
       "- Error: [settings] uploadcap = \"100\" is not a rate of 1k or more"},
      {"uploadcap=-5\n", 0, 1024, false, 0, "[settings] uploadcap = \"-5\""},
      {"dailylimit=lots\n", 0, 0, true, 0,
       "- Error: [settings] dailylimit = \"lots\" is not a byte count (write e.g. 500M "
       "or 2G, or 0 for none); no new transfer starts until mended\n"},
  };
  for (const Case& c : cases) {
    WriteConfig(Loadable(c.lines));
    std::string log;
    ASSERT_EQ(RunLoad(&log), 0) << c.lines;
    EXPECT_EQ(Settings.downloadCap, c.download) << c.lines;
    EXPECT_EQ(Settings.uploadCap, c.upload) << c.lines;
    EXPECT_EQ(Settings.dailyLimitOn, c.limitOn) << c.lines;
    EXPECT_EQ(Settings.dailyLimit, c.limit) << c.lines;
    // The caps must also reach the running transfer limits through NetworkLimitsStart, not just
    // the settings.
    EXPECT_EQ(DownloadCap.rate.load(), c.download) << c.lines;
    EXPECT_EQ(UploadCap.rate.load(), c.upload) << c.lines;
    // The day refuses transfers only when the limit is on at 0 bytes, as with the unreadable
    // "lots".
    EXPECT_EQ(NetworkDayAllows(nullptr), !c.limitOn || c.limit > 0) << c.lines;
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.lines << "\n" << log;
    } else {
      EXPECT_EQ(log.find("Error"), std::string::npos) << c.lines << "\n" << log;
    }
  }
  // A final load with no limits runs NetworkLimitsStart again with no caps and no daily limit, so
  // the last case's blocking limit does not remain set after the test.
  WriteConfig(Loadable(""));
  std::string log;
  RunLoad(&log);
}

}  // namespace
