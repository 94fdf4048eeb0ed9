/*
 * Tests the log writer from the outside: each test opens the log in its scratch folder, writes
 * through LogPrintf, LogWrite, LogAt or PrintBanner, closes it, then compares one of three texts.
 * These are the log file after its opening line, standard output caught by redirecting descriptor
 * 1 to a file, or what the test sink collected. The fixture turns echo off and sets verbosity
 * before each test and closes the log afterwards, so one test's state does not reach the next.
 * File text is expected with CR LF line ends and console text with LF, and stamped lines begin
 * with a bracketed hh:mm:ss.
 */
#include "output/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "facts/options.h"
#include "output/log_test_support.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// Splits on each CR LF pair; text after the last pair becomes one more element only when it is
// non-empty, so "a\r\nb\r\n" gives {"a", "b"} and "\r\na" gives {"", "a"}. A lone LF stays inside
// its element, so a line end without its CR shows up in comparisons.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// Standard output goes to a file while an object lives, so that a test sees
// what really reached the console; Take ends the redirection.
class ConsoleToFile {
 public:
  // Flushes first so text buffered earlier still reaches the real console, then keeps a duplicate
  // of descriptor 1 and points descriptor 1 at the truncated file; closing the file's own
  // descriptor leaves descriptor 1 as its only holder.
  ConsoleToFile() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int file = open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);
  }
  ~ConsoleToFile() { Take(); }
  ConsoleToFile(const ConsoleToFile&) = delete;
  ConsoleToFile& operator=(const ConsoleToFile&) = delete;

  // Flushes again so text buffered during the redirection lands in the file before descriptor 1 is
  // restored; with saved_ at -1, later calls, including the destructor's, return an empty string
  // and leave the descriptors alone.
  std::string Take() {
    if (saved_ < 0) return "";
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    return ReadWholeFile(kPath);
  }

 private:
  // A relative name, so the file is created in the current folder.
  static constexpr const char* kPath = "console.txt";
  // The duplicate of the real standard output while redirected, -1 once restored.
  int saved_ = -1;
};

// Each test works in a scratch folder of its own with a closed log and
// console echo off.
class Log : public testsupport::ScratchFolderTest {
 protected:
  // Echo and verbosity are process-wide settings that several tests change, so both are reset
  // before every test.
  void SetUp() override {
    LogConsoleEcho(false);
    LogVerbosity = 3;
  }
  // Closing here keeps a log left open by a failed assertion from carrying into the next test.
  void TearDown() override {
    CloseLog();
    LogConsoleEcho(false);
  }

  // The file's content after the opening line.
  std::string AfterOpening() {
    // Finds the opening line, then the space and two CR LF pairs that end it, and returns what
    // follows those five characters; a file lacking either gives an empty string, so the
    // comparison fails instead of throwing.
    const std::string all = ReadWholeFile(LOG_FILE_NAME);
    const size_t at = all.find("--- Opening Log file");
    if (at == std::string::npos) return "";
    const size_t end = all.find(" \r\n\r\n", at);
    return end == std::string::npos ? "" : all.substr(end + 5);
  }
};

const std::regex kShortStamp(R"(\[\d\d:\d\d:\d\d\])");

// Each case prepares a log of a given size beside a previous log, opens, writes one line and
// closes. By the table, a 49999-byte or empty log is appended to and the previous log is
// untouched; a 50000-byte log becomes the previous log and a fresh one starts; with no log at all,
// no previous log remains afterwards.
TEST_F(Log, RotatesOnlyAMissingOrLargeLog) {
  struct Case {
    const char* name;
    int64_t existingSize;  // -1: no log at all
    bool appended;
  };
  const Case cases[] = {
      {"below the limit", 49999, true},
      {"at the limit", 50000, false},
      {"empty", 0, true},
      {"missing", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed each round so an earlier round's file does not become this round's existing log.
    fs::remove(LOG_FILE_NAME);
    WriteWholeFile(LOG_PREVIOUS_NAME, "old previous log");
    // For the missing case the string stays empty and no file is written.
    const std::string existing(c.existingSize < 0 ? 0 : c.existingSize, 'a');
    if (c.existingSize >= 0) WriteWholeFile(LOG_FILE_NAME, existing);

    OpenLog();
    LogWrite("after\n");
    CloseLog();

    const std::string now = ReadWholeFile(LOG_FILE_NAME);
    if (c.appended) {
      EXPECT_EQ(now.substr(0, existing.size()), existing);
      EXPECT_EQ(ReadWholeFile(LOG_PREVIOUS_NAME), "old previous log");
    } else {
      // A fresh log begins with the two CR LF pairs that lead the opening line.
      EXPECT_EQ(now.substr(0, 4), "\r\n\r\n");
      if (c.existingSize < 0) {
        EXPECT_FALSE(fs::exists(LOG_PREVIOUS_NAME));
      } else {
        EXPECT_EQ(ReadWholeFile(LOG_PREVIOUS_NAME), existing);
      }
    }
    // Every case ends with the written line, its LF turned into CR LF: "after" plus two bytes is
    // seven.
    EXPECT_EQ(now.substr(now.size() - 7), "after\r\n");
  }
}

// The stamp is compared with every second from the time read before OpenLog to the time read after
// it, so crossing a second boundary during the call still matches.
TEST_F(Log, OpeningLineCarriesTheDateInUtc) {
  const time_t before = time(nullptr);
  OpenLog();
  const time_t after = time(nullptr);
  CloseLog();

  const std::string text = ReadWholeFile(LOG_FILE_NAME);
  std::smatch m;
  // The whole file must be the opening line alone: two leading CR LF pairs, then the month name,
  // day and time in brackets, a space and two closing pairs.
  const std::regex opening(
      R"(^\r\n\r\n--- Opening Log file (\[\w+ \d+ \d\d:\d\d:\d\d\]) \r\n\r\n$)");
  ASSERT_TRUE(std::regex_match(text, m, opening)) << text;

  std::set<std::string> expected;
  for (time_t t = before; t <= after; ++t) {
    struct tm utc;
    gmtime_r(&t, &utc);
    char stamp[64];
    strftime(stamp, sizeof stamp, "[%B %d %H:%M:%S]", &utc);
    std::string s = stamp;
    // strftime's %d pads the day to two digits and the log's stamp does not, so "March 05" becomes
    // "March 5".
    if (s[s.find(' ') + 1] == '0') s.erase(s.find(' ') + 1, 1);  // day without zero
    expected.insert(s);
  }
  EXPECT_TRUE(expected.count(m[1].str())) << m[1].str();
}

// Splitting "- Proxy: ...:8080" across two calls checks that a stamp is added only when the
// previous text ended a line; "two\nlines\n" gets one stamp although it holds two lines, and
// LogWrite never stamps. The file must hold the console's text with a CR before each LF.
TEST_F(Log, StampsOnlyAtLineStartsWithCrLfInTheFileAndLfOnTheConsole) {
  OpenLog();
  LogConsoleEcho(true);
  ConsoleToFile redirected;
  log_test::LogCapture captured;
  LogPrintf("- Proxy: %s", "proxy.example");
  LogPrintf(":%u\n", 8080u);
  LogPrintf("two\nlines\n");
  LogWrite("unstamped %d\n", 7);
  LogPrintf("last %s\n", "one");
  const std::string console = redirected.Take();
  CloseLog();
  // The test sink sees the console's text.
  EXPECT_EQ(captured.Take(), console);

  const std::regex consoleForm(R"(^\[\d\d:\d\d:\d\d\] - Proxy: proxy\.example:8080\n)"
                               R"(\[\d\d:\d\d:\d\d\] two\nlines\n)"
                               R"(unstamped 7\n)"
                               R"(\[\d\d:\d\d:\d\d\] last one\n$)");
  EXPECT_TRUE(std::regex_match(console, consoleForm)) << console;

  std::string file = AfterOpening();
  std::string expectedFile = console;
  size_t at = 0;
  // Puts a CR before every LF; adding 2 steps past the inserted CR and the LF, so the same LF is
  // not found again.
  while ((at = expectedFile.find('\n', at)) != std::string::npos) {
    expectedFile.insert(at, 1, '\r');
    at += 2;
  }
  EXPECT_EQ(file, expectedFile);
}

TEST_F(Log, LongMessagesAreCutNeverDropped) {
  OpenLog();
  // 300 x's cut to 255 lose their LF, so the console shows x{255} followed by an unstamped "tail".
  const std::string console = log_test::CaptureLog([] {
    LogPrintf("%s\n", std::string(300, 'x').c_str());
    LogPrintf("tail\n");
  });
  const std::string longFormat = std::string(300, 'y') + "%d\n";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  LogWrite(longFormat.c_str(), 5);
#pragma GCC diagnostic pop
  CloseLog();

  // LogPrintf keeps 255 characters of the message: the line feed is lost,
  // so the next message continues the line without a stamp.
  const std::regex consoleForm(R"(^\[\d\d:\d\d:\d\d\] x{255}tail\n$)");
  EXPECT_TRUE(std::regex_match(console, consoleForm)) << console;

  // Two lines, not three: the cut x line and "tail" share one line.
  const std::vector<std::string> lines = SplitCrLf(AfterOpening());
  ASSERT_EQ(lines.size(), 2u);
  // The stamped line reaches the file through one 256-byte buffer.
  EXPECT_EQ(lines[0].size(), 255u + 4u);
  // The 11-character stamp "[hh:mm:ss] " shares that buffer with the message, leaving 255 - 11 =
  // 244 x's; the 4 characters of "tail" make 259.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] x{244}tail)")));
  // A format of 256 characters or more gets the large buffer.
  EXPECT_EQ(lines[1], std::string(300, 'y') + "5");
}

// Eight threads each write 200 lines, alternating LogPrintf and LogWrite. Every file line must
// parse whole and carry its own thread's letter run of the length computed from t and i, and every
// (t, i) pair must appear, so mixed-up writes show as a failed match or a missing pair.
TEST_F(Log, ConcurrentWritersNeverTearALine) {
  OpenLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths run from 20 to 169 and differ between threads at the same i, and 'a' + t gives
        // each thread its own letter, so a line mixed with another thread's text cannot match.
        const std::string body(20 + (i * 7 + t) % 150, static_cast<char>('a' + t));
        if (i % 2 == 0) {
          LogPrintf("t%d l%d %s\n", t, i, body.c_str());
        } else {
          LogWrite("t%d l%d %s\n", t, i, body.c_str());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  CloseLog();

  const std::vector<std::string> lines = SplitCrLf(AfterOpening());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  // The stamp is optional here; the check below ties its presence to the LogPrintf lines.
  const std::regex form(R"(^(?:\[\d\d:\d\d:\d\d\] )?t(\d) l(\d+) ([a-h]+)$)");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_EQ(m[3].str(),
              std::string(20 + (i * 7 + t) % 150, static_cast<char>('a' + t)));
    // Stamped exactly when written by LogPrintf.
    EXPECT_EQ(line[0] == '[', i % 2 == 0) << line;
    seen.insert({t, i});
  }
  // 1600 distinct pairs in 1600 lines means no line was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A folder under the log's name makes opening it as a file fail, so writing moves to the standby
// log. That log must begin with the notice and then the usual opening line, and it must receive
// later messages.
TEST_F(Log, FallsBackToTheStandbyLogWhenTheLogCannotBeOpened) {
  fs::create_directory(LOG_FILE_NAME);
  OpenLog();
  LogPrintf("still logged\n");
  CloseLog();

  const std::string text = ReadWholeFile(LOG_STANDBY_NAME);
  EXPECT_EQ(
      text.find("\r\nThe file TVXlog.txt has been locked by the operating system and "
                "cannot be\r\n opened for writing (possibly because it is open in "
                "another application).\r\nBefore you next run Tarvex, please ensure "
                "TVXlog.txt is not open anywhere,\r\n or simply delete it. For now, "
                "TVXlog2.txt will be used.\r\n\r\n\r\n--- Opening Log file ["),
      0u)
      << text;
  EXPECT_NE(text.find("] still logged\r\n"), std::string::npos);
  // The fallback leaves the blocking folder in place.
  EXPECT_TRUE(fs::is_directory(LOG_FILE_NAME));
}

// With echo on, writes before OpenLog and after CloseLog reach the console; the file holds only
// the write made while it was open.
TEST_F(Log, ConsoleOnlyBeforeOpeningAndAfterClosing) {
  LogConsoleEcho(true);
  ConsoleToFile redirected;
  LogWrite("before\n");
  OpenLog();
  LogWrite("during\n");
  CloseLog();
  LogWrite("after\n");
  const std::string console = redirected.Take();
  EXPECT_NE(console.find("before\n"), std::string::npos);
  EXPECT_NE(console.find("after\n"), std::string::npos);
  EXPECT_EQ(AfterOpening(), "during\r\n");
}

// LogFinal silences the writer for good, so it runs in a child process.
TEST_F(Log, NothingFollowsTheFinalLine) {
  // LogFinal's text must end both the file and the console, its leading LF giving an empty line
  // after "before", and the later LogPrintf and LogWrite calls must add nothing. The child reports
  // by exit code: 2 when the console cannot be redirected, 1 when an ending differs, 0 when both
  // match.
  const auto finalThenMore = [] {
    // The console goes to a file of its own, to be read back.
    const int consoleFd = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (consoleFd < 0 || dup2(consoleFd, 1) < 0) std::exit(2);
    OpenLog();
    LogConsoleEcho(true);
    LogPrintf("before\n");
    LogFinal("\nlast line\n");
    LogPrintf("after %d\n", 1);
    LogWrite("after %d\n", 2);
    // Flushing before console.txt is read puts the buffered echo text into the file.
    std::fflush(stdout);
    const std::string log = ReadWholeFile(LOG_FILE_NAME);
    const std::string end = "] before\r\n\r\nlast line\r\n";
    const bool fileEnds =
        log.size() > end.size() && log.substr(log.size() - end.size()) == end;
    const std::string console = ReadWholeFile("console.txt");
    const std::string consoleEnd = "] before\n\nlast line\n";
    const bool consoleEnds =
        console.size() > consoleEnd.size() &&
        console.substr(console.size() - consoleEnd.size()) == consoleEnd;
    std::exit(fileEnds && consoleEnds ? 0 : 1);
  };
  // The empty pattern places no demand on the child's standard error.
  EXPECT_EXIT(finalThenMore(), testing::ExitedWithCode(0), "");
}

// Tries every pairing of verbosity and level from 1 to 9: a level prints, stamped, exactly when
// its number is not above the verbosity, and LogLevelOn agrees. For example, verbosity 3 prints
// levels 1 to 3 and nothing for 4.
TEST_F(Log, LevelsPrintUpToTheVerbosity) {
  for (uint32_t verbosity = 1; verbosity <= 9; ++verbosity) {
    LogVerbosity = verbosity;
    for (uint32_t number = 1; number <= 9; ++number) {
      const auto level = static_cast<LogLevel>(number);
      const std::string printed =
          log_test::CaptureLog([=] { LogAt(level, "level %u\n", number); });
      const bool shown = number <= verbosity;
      EXPECT_EQ(LogLevelOn(level), shown) << verbosity << " " << number;
      EXPECT_EQ(printed.empty(), !shown) << verbosity << " " << number;
      if (shown) {
        EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[\d\d:\d\d:\d\d\] level )" +
                                                         std::to_string(number) + "\n")))
            << printed;
      }
    }
  }
}

// The hidden LEVEL_DETAIL message, LF included, does not end the open "- Proxy:" line, so ":8080"
// continues it without a stamp.
TEST_F(Log, AMessageBelowTheVerbosityLeavesTheLineOpen) {
  LogVerbosity = LEVEL_PROGRESS;
  const std::string printed = log_test::CaptureLog([] {
    LogAt(LEVEL_PROGRESS, "- Proxy: %s", "proxy.example");
    LogAt(LEVEL_DETAIL, "hidden\n");
    LogAt(LEVEL_PROGRESS, ":%u\n", 8080u);
    LogAt(LEVEL_PROGRESS, "next\n");
  });
  EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[\d\d:\d\d:\d\d\] - Proxy: )"
                                                   R"(proxy\.example:8080\n)"
                                                   R"(\[\d\d:\d\d:\d\d\] next\n)")))
      << printed;
}

// The sink receives LogWrite and LogPrintf text with echo off; after Take removes it, a write
// still reaches the file but not the sink.
TEST_F(Log, TheTestSinkSeesEveryWriteWithTheEchoOffAndNothingOnceRemoved) {
  OpenLog();
  log_test::LogCapture captured;
  LogWrite("%s %d\n", "written", 1);
  LogPrintf("printed\n");
  const std::string text = captured.Take();
  LogWrite("not captured\n");
  CloseLog();
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(written 1\n\[\d\d:\d\d:\d\d\] printed\n)")))
      << text;
  EXPECT_NE(AfterOpening().find("not captured\r\n"), std::string::npos);
}

// With the console subtype the second line is "# Linux console " padded with '#' to 79 characters.
// The rest is rules, blank lines, and the version and site lines indented by 23 and 26 spaces. The
// first element is empty because the banner starts with a line end.
TEST_F(Log, BannerFramesVersionAndSite) {
  ClientSubtype = CLIENT_SUBTYPE_CONSOLE;
  OpenLog();
  PrintBanner();
  CloseLog();

  const std::vector<std::string> lines = SplitCrLf(AfterOpening());
  const std::string rule(79, '#');
  std::string first = "# Linux console ";
  // 79 minus the 16 characters of the label leaves 63 '#'.
  first += std::string(79 - first.size(), '#');
  const std::vector<std::string> expected = {
      "",
      first,
      rule,
      "",
      std::string(23, ' ') + "Tarvex Client Version 4.00",
      "",
      std::string(26, ' ') + PROJECT_SITE,
      "",
      rule,
      rule,
      "",
  };
  EXPECT_EQ(lines, expected);
}

// A subtype value the banner does not know gets no label, so the line that would carry one is a
// plain 79-character rule.
TEST_F(Log, BannerOfAnUnknownSubtypeIsAllRule) {
  ClientSubtype = 42;
  OpenLog();
  PrintBanner();
  CloseLog();
  const std::vector<std::string> lines = SplitCrLf(AfterOpening());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::string(79, '#'));
}

}  // namespace
