// The configuration dialogue with standard input fed from a file: what it
// prints, and the "client.cfg" it leaves, byte for byte.
#include "config/configure.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/settings_load_test_support.h"
#include "config/configure_internal.h"
#include "config/proxy_password.h"
#include "config/settings_file.h"
#include "facts/settings.h"

namespace {

using config_test::CaptureConsole;
using config_test::ReadWholeFile;
using config_test::SettingsLoadFixture;

// The file SettingsWriteDefaults leaves in SetUp; Enter at every question, or input that ends
// before any answer, must leave it unchanged byte for byte.
constexpr const char* kFreshDefaults =
    "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n"
    "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n";

// The prompts of a fresh installation, up to the advanced options.
constexpr const char* kUserName = "User name [Anonymous]? ";
constexpr const char* kTeam = "Team Number [0]? ";
// Standard input is a file, so no answers echo and the three network prompts run together; the
// proxy questions come only after a yes to the last.
constexpr const char* kNetwork =
    "Ask before fetching/sending work (no/yes) [no]? "
    "Use Internet Explorer Settings (no/yes) [no]? "
    "Use proxy (yes/no) [no]? ";
constexpr const char* kAdvanced = "Change advanced options (yes/no) [no]? ";
constexpr const char* kNotAnOption =
    "Answer given is not valid. Please enter one of the listed options.\n";

// Answers that take a fresh installation to the advanced options.
constexpr const char* kToAdvanced = "\n\n\n\n\n";

// Mirrors how the dialogue stores a proxy password: each byte plus PROXY_PASSWORD_OFFSET, wrapping
// at 256, then PROXY_PASSWORD_MARKER. With an offset of 3, for example, 'a' (97) would become 100.
std::string StoredPassword(const std::string& plain) {
  std::string stored;
  for (unsigned char c : plain)
    stored += static_cast<char>((c + PROXY_PASSWORD_OFFSET) & 0xFF);
  return stored + static_cast<char>(PROXY_PASSWORD_MARKER);
}

// A fresh installation as start-up leaves it before the dialogue: the
// default file written, a user ID in the registry.
class DialogueTest : public SettingsLoadFixture {
 protected:
  void SetUp() override {
    SettingsLoadFixture::SetUp();
    StoreUserId(0x1234);
    ASSERT_EQ(SettingsWriteDefaults(), 0);
  }

  // Runs the dialogue on the given answers; its console text.
  std::string Run(const std::string& answers, int expectedStatus = 0) {
    // A start value other than 0 and -1, so a run that never sets the status fails the check
    // below.
    int status = 99;
    // CaptureConsole feeds the answers as standard input and returns what was printed.
    const std::string out =
        CaptureConsole([&] { status = ConfigureInteractive(); }, &answers);
    // The dialogue returns 0 when it finishes and -1 when input runs out, as the tests below
    // expect.
    EXPECT_EQ(status, expectedStatus);
    return out;
  }

  // The file after the advanced options answered with the given lines.
  std::string ConfigAfterAdvanced(const std::string& advanced) {
    // Five Enters reach the advanced question, and y opens the group. Each following line then
    // answers one advanced question in order.
    Run(std::string(kToAdvanced) + "y\n" + advanced);
    return Config();
  }
};

TEST_F(DialogueTest, EnterEverywhereKeepsTheDefaultsAndSkipsAdvanced) {
  const std::string out = Run("\n\n\n\n\n\n");
  EXPECT_EQ(out, std::string(kUserName) + kTeam + kNetwork + kAdvanced);
  EXPECT_EQ(Config(), kFreshDefaults);
  // The dialogue also writes MyTarvex.html in the work folder, with the user name in it.
  EXPECT_NE(ReadWholeFile(work_ / "MyTarvex.html").find("User name: Anonymous<br>\n"),
            std::string::npos);
}

TEST_F(DialogueTest, EndOfInputKeepsEverythingAndIsReported) {
  // With no input at all, every prompt is still printed and keeps its default, and the run returns
  // -1.
  const std::string out = Run("", -1);
  EXPECT_EQ(out, std::string(kUserName) + kTeam + kNetwork + kAdvanced);
  EXPECT_EQ(Config(), kFreshDefaults);
}

TEST_F(DialogueTest, AnswersBeforeTheEndOfInputAreSaved) {
  // Only the user name is answered before input ends; it is still written.
  Run("Ada\n", -1);
  EXPECT_EQ(Config(),
            "[settings]\nusername=Ada\nteam=0\nasknet=no\n\n"
            "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n");
}

TEST_F(DialogueTest, BlanksInTheUserNameBecomeUnderscores) {
  const std::string out = Run("Ada Byron King\n\n\n\n\n\n");
  EXPECT_EQ(out, std::string(kUserName) +
                     "Spaces have been converted to underscores (Ada_Byron_King).\n" +
                     kTeam + kNetwork + kAdvanced);
  EXPECT_NE(Config().find("username=Ada_Byron_King\n"), std::string::npos);
  EXPECT_NE(
      ReadWholeFile(work_ / "MyTarvex.html").find("User name: Ada_Byron_King<br>\n"),
      std::string::npos);
}

TEST_F(DialogueTest, UserNameOutsidePrintableAsciiIsAskedAgain) {
  const std::string invalid =
      "\nInvalid user name entered. Please enter one containing only letters,\nnumbers, "
      "and "
      "standard punctuation.\n";
  // A name with bytes above ASCII and one holding a tab are each refused with the same message;
  // the third name is taken.
  const std::string out = Run("Jos\xC3\xA9\nTab\there\nJose\n\n\n\n\n\n");
  EXPECT_EQ(out, std::string(kUserName) + invalid + kUserName + invalid + kUserName +
                     kTeam + kNetwork + kAdvanced);
  EXPECT_NE(Config().find("username=Jose\n"), std::string::npos);
}

TEST_F(DialogueTest, TeamWithALetterAsksOnlyTheTeamAgain) {
  // Both 12a and a number with a leading blank are refused. Only the team question is asked again.
  const std::string out = Run("Ada\n12a\n 7\n7\n\n\n\n\n");
  const std::string invalid =
      "Invalid team number entered. Please enter only a number or just press enter.\n";
  EXPECT_EQ(out, std::string(kUserName) + kTeam + invalid + kTeam + invalid + kTeam +
                     kNetwork + kAdvanced);
  EXPECT_NE(Config().find("username=Ada\nteam=7\n"), std::string::npos);
}

TEST_F(DialogueTest, LongAnswersKeepSixtyThreeCharacters) {
  Run(std::string(100, 'a') + "\n\n\n\n\n\n");
  EXPECT_NE(Config().find("username=" + std::string(63, 'a') + "\n"), std::string::npos);
}

TEST_F(DialogueTest, ChoiceAnswersAreMatchedAgainstTheOptions) {
  struct Case {
    const char* answer;
    int chosen;  // index in the options, or CHOICE_NONE
  };
  // As these cases show, a one-character answer picks the option with that first letter, ignoring
  // case. A longer answer must begin with a whole option, so ye and yn match nothing, while Yessir
  // picks yes.
  const Case yesNo[] = {
      {"y", 0},           {"Y", 0},      {"yes", 0},          {"YES", 0},
      {"yes please", 0},  {"Yessir", 0}, {"ye", CHOICE_NONE}, {"n", 1},
      {"No", 1},          {"nope", 1},   {"x", CHOICE_NONE},  {" y", CHOICE_NONE},
      {"yn", CHOICE_NONE}};
  for (const Case& c : yesNo) {
    EXPECT_EQ(MatchChoice(c.answer, YES_NO), c.chosen) << c.answer;
  }
  const char* const types[] = {"no-pref", "tvx", "mdn"};
  // The same rule on three options: no picks nothing, since it is neither one letter nor the whole
  // of no-pref. MDN! begins with mdn, so it picks mdn.
  const Case typeCases[] = {
      {"m", 2},           {"M", 2},       {"mdn", 2},          {"MDN!", 2},
      {"n", 0},           {"NO-PREF", 0}, {"no", CHOICE_NONE}, {"t", 1},
      {"tv", CHOICE_NONE}};
  for (const Case& c : typeCases) {
    EXPECT_EQ(MatchChoice(c.answer, types), c.chosen) << c.answer;
  }
}

TEST_F(DialogueTest, ChoiceAnswersAreStoredAsTheOption) {
  // maybe is refused at the first yes/no question, which is then asked again. YES PLEASE is taken
  // and stored as the option's own text, yes.
  const std::string out = Run("\n\nmaybe\nYES PLEASE\n\n\n\n");
  EXPECT_EQ(out, std::string(kUserName) + kTeam +
                     "Ask before fetching/sending work (no/yes) [no]? " + kNotAnOption +
                     "Ask before fetching/sending work (no/yes) [no]? "
                     "Use Internet Explorer Settings (no/yes) [no]? "
                     "Use proxy (yes/no) [no]? " +
                     kAdvanced);
  EXPECT_NE(Config().find("asknet=yes\n"), std::string::npos);
}

TEST_F(DialogueTest, SystemSettingsSkipTheProxyQuestions) {
  // Cleared first, so the check below shows that the answer y sets it. After that yes, the proxy
  // questions are skipped.
  Settings.useSystemSettings = false;
  const std::string out = Run("\n\n\ny\n\n");
  EXPECT_EQ(out, std::string(kUserName) + kTeam +
                     "Ask before fetching/sending work (no/yes) [no]? "
                     "Use Internet Explorer Settings (no/yes) [no]? " +
                     kAdvanced);
  EXPECT_TRUE(Settings.useSystemSettings);
  EXPECT_NE(Config().find("usereg=yes\n"), std::string::npos);
}

TEST_F(DialogueTest, ProxyWithoutLoginStoresAnEmptyPassword) {
  // Yes to a proxy and to a login, but an empty user name. No password is asked, no proxy_name
  // line is written and proxy_passwd stays empty.
  const std::string out = Run("\n\n\n\ny\nproxy.example\n3128\ny\n\n\n");
  EXPECT_EQ(out, std::string(kUserName) + kTeam + kNetwork +
                     "Proxy Name [localhost]? Proxy Port [8080]? "
                     "Use username & password with proxy (yes/no)? Proxy Username? " +
                     kAdvanced);
  EXPECT_EQ(
      Config(),
      "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n"
      "[http]\nactive=yes\nhost=proxy.example\nport=3128\nusereg=no\nusepasswd=yes\n"
      "proxy_passwd=\n\n");
}

TEST_F(DialogueTest, ProxyPasswordIsStoredScrambledAndLoadsBack) {
  // The password with a control byte is refused and the next one is taken, with its inner blank
  // kept.
  Run("\n\n\n\nyes\n10.0.0.1\n3128\nyes\nbob\n\x05oops\ns3cr3t pass\n\n");
  EXPECT_EQ(Config(),
            "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n"
            "[http]\nactive=yes\nhost=10.0.0.1\nport=3128\nusereg=no\nusepasswd=yes\n"
            "proxy_name=bob\nproxy_passwd=" +
                StoredPassword("s3cr3t pass") + "\n\n");
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0) << log;
  EXPECT_EQ(Settings.proxyAddress, 0x0A000001u);
  EXPECT_STREQ(Settings.proxyUserName, "bob");
  EXPECT_STREQ(Settings.proxyPassword, "s3cr3t pass");
}

TEST_F(DialogueTest, PasswordThatCannotBeStoredIsAskedAgain) {
  // Enter at host and port keeps localhost and 8080. Only the stretch around the first password
  // prompt is compared.
  const std::string out = Run("\n\n\n\nyes\n\n\nyes\nbob\n\x05oops\nok\n\n");
  const std::string asked = "Proxy Password? ";
  const size_t first = out.find(asked);
  ASSERT_NE(first, std::string::npos) << out;
  const std::string expected =
      asked +
      "The password holds a character that cannot be stored. Please enter another.\n" +
      asked;
  EXPECT_EQ(out.substr(first, expected.size()), expected);
  EXPECT_NE(Config().find("proxy_passwd=" + StoredPassword("ok") + "\n"),
            std::string::npos);
}

TEST_F(DialogueTest, SecondRunShowsTheStoredValues) {
  Run("\n\n\n\nyes\nproxy.example\n3128\nyes\nbob\npw\n\n");
  // Enter everywhere; the password question takes Enter as an empty password.
  const std::string out = Run("\n\n\n\n\n\n\n\n\n\n\n");
  // Stored values now show in brackets, and the login question drops its (yes/no) list. The
  // password has no default, so Enter replaces pw with an empty one.
  EXPECT_EQ(
      out, std::string(kUserName) + kTeam +
               "Ask before fetching/sending work (no/yes) [no]? "
               "Use Internet Explorer Settings (no/yes) [no]? "
               "Use proxy (yes/no) [yes]? Proxy Name [proxy.example]? Proxy Port [3128]? "
               "Use username & password with proxy [yes]? Proxy Username [bob]? "
               "Proxy Password? " +
               kAdvanced);
  EXPECT_NE(Config().find("proxy_name=bob\nproxy_passwd=\xFF\n"), std::string::npos);
}

TEST_F(DialogueTest, EveryAdvancedQuestionInOrder) {
  // The advanced answers in order: mdn type, batch yes, low priority, CPU usage 4, assembly no,
  // checkpoint 2 then 30, deadlines ye then no, and machine ID 9, then 0, then 8.
  const std::string out = Run(std::string(kToAdvanced) +
                              "y\nm\nYES please\nlow\n4\nn\n2\n30\nye\nno\n9\n0\n8\n");
  const std::string ignore =
      "Ignore deadline information (mainly useful if\n system clock frequently has "
      "errors) "
      "(no/yes) [no]? ";
  const std::string checkpoint =
      "Interval, in minutes, between checkpoints (3-30) [15]? ";
  // CPU usage 4 draws no message, and a machine ID outside 1 to 8 is asked again without one.
  EXPECT_EQ(out,
            std::string(kUserName) + kTeam + kNetwork + kAdvanced +
                "Client Type (no-pref/tvx/mdn) [no-pref]? "
                "Minimize networking -- get and submit work in batches (no/yes) [no]? "
                "Core Priority (idle/low) [idle]? "
                "CPU usage requested (5-100) [100]? "
                "Disable highly optimized assembly code (no/yes) [no]? " +
                checkpoint +
                "Invalid value entered. Please enter an integer between 3 and 30 or just "
                "press enter.\n" +
                checkpoint + ignore + kNotAnOption + ignore +
                "Machine ID (1-8) [1]? Machine ID (1-8) [1]? Machine ID (1-8) [1]? ");
  // The machine ID goes to [settings], the type is stored as its index (mdn is 2), and low
  // priority is stored as 96.
  EXPECT_EQ(Config(),
            "[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=8\n\n"
            "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n"
            "[clienttype]\ntype=2\nnonet=yes\n\n"
            "[core]\npriority=96\ncpuusage=100\ndisableassembly=no\ncheckpoint=30\n"
            "ignoredeadlines=no\n\n");

  // What the loader makes of it: the core is started with " -priority 96".
  std::string log;
  // The loader reads the file back: priority 96, machine 8, and nonet=yes as batch mode.
  ASSERT_EQ(RunLoad(&log), 0) << log;
  EXPECT_EQ(Settings.corePriority, 96);
  EXPECT_EQ(Settings.machineId, 8u);
  EXPECT_TRUE(Settings.batchMode);
}

TEST_F(DialogueTest, NoOrEnterAtAdvancedSkipsTheGroup) {
  // Each of these answers closes the group, so the m after it is not taken as a client type.
  for (const char* answer : {"\n", "n\n", "No\n", "no thanks\n"}) {
    const std::string out = Run(std::string(kToAdvanced) + answer + "m\n");
    EXPECT_EQ(out, std::string(kUserName) + kTeam + kNetwork + kAdvanced) << answer;
    EXPECT_EQ(Config(), kFreshDefaults) << answer;
  }
}

TEST_F(DialogueTest, BatchQuestionFollowsTheMdnTypeAnsweredOrKept) {
  const std::string batch = "Minimize networking";
  // t picks tvx. The six Enters answer priority, CPU usage, assembly, checkpoint, deadlines and
  // machine ID, since no batch question comes.
  Run(std::string(kToAdvanced) + "y\nt\n\n\n\n\n\n\n");
  EXPECT_NE(Config().find("[clienttype]\ntype=1\n"), std::string::npos);

  // mdn is written straight into the file, so the next run offers it as the kept type.
  ConfigSet(&SettingsFile, "clienttype", "type", "2");
  ConfigSave(&SettingsFile, "client.cfg");
  // Enter keeps mdn, which still brings the batch question; y to it writes nonet=yes.
  const std::string kept = Run(std::string(kToAdvanced) + "y\n\ny\n\n\n\n\n\n\n");
  EXPECT_NE(kept.find("Client Type (no-pref/tvx/mdn) [mdn]? " + batch), std::string::npos)
      << kept;
  EXPECT_NE(Config().find("[clienttype]\ntype=2\nnonet=yes\n"), std::string::npos);

  const std::string toTvx = Run(std::string(kToAdvanced) + "y\ntvx\n\n\n\n\n\n\n");
  EXPECT_EQ(toTvx.find(batch), std::string::npos);
  // n picks no-pref, stored as type 0. Neither it nor tvx brings the batch question.
  const std::string toAny = Run(std::string(kToAdvanced) + "y\nn\n\n\n\n\n\n\n");
  EXPECT_EQ(toAny.find(batch), std::string::npos);
  EXPECT_NE(Config().find("[clienttype]\ntype=0\n"), std::string::npos);
}

TEST_F(DialogueTest, CpuUsageOutsideItsRangeIsStoredAsOneHundred) {
  struct Case {
    const char* answer;
    const char* stored;
  };
  // Answers outside 5 to 100, or that are not numbers, store 100. An answer in range is kept as
  // typed, so 75% keeps its sign.
  const Case cases[] = {{"4", "100"}, {"101", "100"}, {"abc", "100"}, {"-50", "100"},
                        {"50", "50"}, {"5", "5"},     {"100", "100"}, {"75%", "75%"}};
  for (const Case& c : cases) {
    // Type, priority, then the CPU usage; Enter for the rest.
    const std::string file =
        ConfigAfterAdvanced(std::string("\n\n") + c.answer + "\n\n\n\n\n");
    EXPECT_NE(file.find(std::string("cpuusage=") + c.stored + "\n"), std::string::npos)
        << c.answer << "\n"
        << file;
  }
}

TEST_F(DialogueTest, PriorityIsStoredAsItsNumber) {
  // L picks low, stored as 96. The next run shows low as the default, and idle stores 0.
  EXPECT_NE(ConfigAfterAdvanced("\nL\n\n\n\n\n\n").find("priority=96\n"),
            std::string::npos);
  const std::string out = Run(std::string(kToAdvanced) + "y\n\nidle\n\n\n\n\n\n");
  EXPECT_NE(out.find("Core Priority (idle/low) [low]? "), std::string::npos) << out;
  EXPECT_NE(Config().find("priority=0\n"), std::string::npos);
}

TEST_F(DialogueTest, CheckpointOfThirtyIsTakenAndStoredValueShown) {
  // 30, the top of the range, is taken and then shown as the default.
  EXPECT_NE(ConfigAfterAdvanced("\n\n\n\n30\n\n\n").find("checkpoint=30\n"),
            std::string::npos);
  const std::string out = Run(std::string(kToAdvanced) + "y\n\n\n\n\n\n\n\n");
  EXPECT_NE(out.find("between checkpoints (3-30) [30]? "), std::string::npos) << out;
}

TEST_F(DialogueTest, MachineIdAnsweredIsStoredAsTyped) {
  // 9 is refused; 07 is stored as typed, leading zero included, and offered as the next default.
  const std::string file = ConfigAfterAdvanced("\n\n\n\n\n\n9\n07\n");
  EXPECT_NE(file.find("machineid=07\n"), std::string::npos) << file;
  const std::string out = Run(std::string(kToAdvanced) + "y\n\n\n\n\n\n\n\n");
  EXPECT_NE(out.find("Machine ID (1-8) [07]? "), std::string::npos) << out;
}

// Standard input on a pseudo-terminal: what the terminal shows while the
// password is typed, and that its echo is back afterwards.
TEST(HiddenLine, TypedCharactersAreNotShown) {
  int master = -1;
  int terminal = -1;
  // The terminal end stands in for standard input, so ReadHiddenLine meets a real terminal whose
  // echo it can turn off.
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const int savedIn = dup(STDIN_FILENO);
  dup2(terminal, STDIN_FILENO);

  char line[63] = {};
  uint64_t got = 0;
  std::thread reader([&] { got = ReadHiddenLine(line, sizeof line); });
  termios settings{};
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Typing waits until echo is off, or up to 30 seconds. Typed earlier, the characters would echo
  // before the reader hides them.
  do {
    tcgetattr(terminal, &settings);
    if ((settings.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(settings.c_lflag & ECHO, 0u);
  ASSERT_EQ(write(master, "hunter2\n", 8), 8);
  reader.join();

  std::string shown;
  pollfd ready{master, POLLIN, 0};
  char chunk[64];
  while (poll(&ready, 1, 100) > 0) {
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    shown.append(chunk, static_cast<size_t>(n));
  }
  // Read after the reader has returned, to check that echo was turned back on.
  tcgetattr(terminal, &settings);
  // Standard input is restored before the descriptors close, so later tests read from the
  // original.
  dup2(savedIn, STDIN_FILENO);
  close(savedIn);
  close(terminal);
  close(master);

  EXPECT_EQ(got, 7u);
  EXPECT_STREQ(line, "hunter2");
  EXPECT_EQ(shown, "\r\n");  // only the end of the line
  EXPECT_NE(settings.c_lflag & ECHO, 0u);
}

}  // namespace
