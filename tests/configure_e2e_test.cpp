// "-configonly" on a fresh installation with the answers piped to standard
// input: the real tvx4 asks its questions in order, asks again where an
// answer is refused, writes "client.cfg" and the status page, loads what it
// wrote and ends without a benchmark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Scratch;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

constexpr const char* kConfiguring = "] Configuring Tarvex...\n\n";

// A fresh installation: nothing but a user ID in the machine registry root,
// so that the settings can load once they are configured.
void StoreUserId(const Scratch& scratch) {
  WriteWholeFile(
      scratch.registryMachine / "Software" / "Quellwerk" / "Tarvex" / "UserID.bin",
      std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
}

std::string WithoutStamps(const std::string& text) {
  return std::regex_replace(text, std::regex(R"((^|\n)\[\d\d:\d\d:\d\d\] )"), "$1");
}

// The console text between the dialogue's announcement and the first
// message logged after it.
std::string Dialogue(const std::string& console) {
  const size_t start = console.find(kConfiguring);
  if (start == std::string::npos) return "";
  const size_t from = start + std::string(kConfiguring).size();
  const size_t end = console.find("\n[", from);
  return console.substr(from,
                        end == std::string::npos ? std::string::npos : end - from + 1);
}

TEST(ConfigureOnly, FreshInstallationIsConfiguredFromPipedAnswers) {
  Scratch scratch;
  StoreUserId(scratch);
  const std::string answers =
      "Ada\xC3\xA9\n"   // refused: not printable ASCII
      "Ada Lovelace\n"  // blanks become underscores
      "12a\n"           // refused: a letter in the team
      "42\n"            //
      "\n\n\n"          // asknet, usereg, active
      "yes\n"           // change advanced options
      "\n\n\n\n"        // client type, priority, CPU usage, assembly
      "2\n"             // refused: checkpoint below 3
      "20\n"            //
      "\n"              // ignore deadlines
      "9\n"             // asked again without a word
      "5\n";
  const e2e::ClientResult result = scratch.Run({"-configonly"}, answers);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  const std::string& out = result.console;

  const std::string invalidName =
      "\nInvalid user name entered. Please enter one containing only letters,\nnumbers, "
      "and "
      "standard punctuation.\n";
  const std::string invalidTeam =
      "Invalid team number entered. Please enter only a number or just press enter.\n";
  const std::string checkpoint =
      "Interval, in minutes, between checkpoints (3-30) [15]? ";
  EXPECT_EQ(
      Dialogue(out),
      "User name [Anonymous]? " + invalidName + "User name [Anonymous]? " +
          "Spaces have been converted to underscores (Ada_Lovelace).\n"
          "Team Number [0]? " +
          invalidTeam + "Team Number [0]? " +
          "Ask before fetching/sending work (no/yes) [no]? "
          "Use Internet Explorer Settings (no/yes) [no]? "
          "Use proxy (yes/no) [no]? "
          "Change advanced options (yes/no) [no]? "
          "Client Type (no-pref/tvx/mdn) [no-pref]? "
          "Core Priority (idle/low) [idle]? "
          "CPU usage requested (5-100) [100]? "
          "Disable highly optimized assembly code (no/yes) [no]? " +
          checkpoint +
          "Invalid value entered. Please enter an integer between 3 and 30 or just press "
          "enter.\n" +
          checkpoint +
          "Ignore deadline information (mainly useful if\n system clock frequently has "
          "errors) (no/yes) [no]? "
          "Machine ID (1-8) [1]? Machine ID (1-8) [1]? \n");

  // The settings it wrote load, and the client ends as "-configonly" asks.
  const std::string after = WithoutStamps(out.substr(out.find(kConfiguring)));
  EXPECT_NE(after.find("- Ask before connecting: No\n"
                       "- User name: Ada_Lovelace (Team 42)\n"
                       "- User ID = 1122334455667788\n"
                       "- Machine ID: 5\n"
                       "\n"
                       "-configonly flag given, so exiting.\n"
                       "\nTarvex Client Shutdown.\n"),
            std::string::npos)
      << after;
  const std::string shutdown = "so exiting.\n\nTarvex Client Shutdown.\n";
  ASSERT_GE(out.size(), shutdown.size());
  EXPECT_EQ(out.substr(out.size() - shutdown.size()), shutdown);
  EXPECT_EQ(out.find("Benchmarking"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.work / "work"));

  EXPECT_EQ(ReadWholeFile(scratch.work / "client.cfg"),
            "[settings]\nusername=Ada_Lovelace\nteam=42\nasknet=no\nmachineid=5\n\n"
            "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n"
            "[core]\ncheckpoint=20\n\n");
  struct stat info {};
  ASSERT_EQ(stat((scratch.work / "client.cfg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string page = ReadWholeFile(scratch.work / "MyTarvex.html");
  EXPECT_NE(page.find("User name: Ada_Lovelace<br>\n"), std::string::npos);
  EXPECT_NE(page.find("Team number: 42<br>\n"), std::string::npos);

  // Prompts and complaints reach the console only.
  const std::string log = scratch.Log();
  EXPECT_NE(log.find("Configuring Tarvex..."), std::string::npos);
  EXPECT_EQ(log.find("User name ["), std::string::npos);
  EXPECT_EQ(log.find("Invalid"), std::string::npos);
}

TEST(ConfigureOnly, ProxyPasswordIsNeitherShownNorLoggedNorStoredAsTyped) {
  Scratch scratch;
  StoreUserId(scratch);
  const std::string password = "Tr0ub4dor&3";
  const std::string answers =
      "\n\n\n\nyes\n127.0.0.1\n3128\nyes\nbob\n" + password + "\n\n";
  const e2e::ClientResult result = scratch.Run({"-configonly"}, answers);
  EXPECT_EQ(result.status, 0);
  const std::string cfg = ReadWholeFile(scratch.work / "client.cfg");
  EXPECT_NE(
      cfg.find("[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusereg=no\nusepasswd=yes\n"
               "proxy_name=bob\nproxy_passwd="),
      std::string::npos)
      << cfg;
  EXPECT_EQ(cfg.find(password), std::string::npos);
  EXPECT_EQ(result.console.find(password), std::string::npos);
  EXPECT_EQ(scratch.Log().find(password), std::string::npos);
  EXPECT_NE(WithoutStamps(result.console)
                .find("- Proxy: 127.0.0.1:3128\n- Proxy password enabled\n"),
            std::string::npos)
      << result.console;
}

}  // namespace
