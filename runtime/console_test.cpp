// Console input with standard input replaced: by a pipe, a file, nothing at
// all, and a pseudo-terminal for single-key reading.
#include "runtime/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kLineMode = 0;
constexpr int kKeyMode = 1;

// Puts standard input back as it was after each test.
class ConsoleInputTest : public testing::Test {
 protected:
  void SetUp() override {
    // A duplicate of the real standard input, so tests may replace or even close descriptor 0 and
    // TearDown can still put it back with dup2.
    savedStdin_ = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin_, 0);
  }
  void TearDown() override {
    dup2(savedStdin_, STDIN_FILENO);
    close(savedStdin_);
  }

  // Standard input becomes a pipe that holds text and then ends.
  static void InputFromPipe(const std::string& text) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The whole text is written before anything reads, so it must fit in the pipe's buffer.
    // Closing the write end afterwards makes the reader meet end of input instead of waiting.
    ASSERT_EQ(write(ends[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(ends[1]);
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    close(ends[0]);
  }

  static void InputFromFile(const std::string& text) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    // fwrite only buffers, so the text is flushed and the shared position is moved back to the
    // start before descriptor 0 takes over. After fclose, the duplicated descriptor keeps the file
    // open.
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(lseek(fileno(file), 0, SEEK_SET), 0);
    ASSERT_EQ(dup2(fileno(file), STDIN_FILENO), STDIN_FILENO);
    std::fclose(file);
  }

  // What is left on standard input, read past the readers' backs.
  static std::string RemainingInput() {
    // Reads until read returns 0 or fails, so it needs input that ends. It shows that the readers
    // took no byte past what they were asked for.
    std::string rest;
    char chunk[256];
    ssize_t n;
    while ((n = read(STDIN_FILENO, chunk, sizeof chunk)) > 0) rest.append(chunk, n);
    return rest;
  }

 private:
  int savedStdin_ = -1;
};

TEST_F(ConsoleInputTest, LongLineKeepsRoomAndConsumesTheRest) {
  // With 100 'L's and a 64-byte buffer, 63 are stored beside the zero and the other 37 and the
  // line feed are read and dropped.
  InputFromPipe(std::string(100, 'L') + "\nnext\n");
  char line[64];
  EXPECT_EQ(ConsoleReadLine(line, sizeof line, kLineMode), 63u);
  EXPECT_EQ(std::string(line), std::string(63, 'L'));
  EXPECT_EQ(RemainingInput(), "next\n");
}

TEST_F(ConsoleInputTest, ReadLineCases) {
  struct Case {
    std::string input;
    uint64_t size;
    uint64_t result;
    std::string line;
    std::string rest;
  };
  // Size 1 leaves room 0, so "abc" is read and dropped and 0 is returned. It is not CONSOLE_END
  // because a character was read.
  const Case cases[] = {
      {"yes\nno\n", 64, 3, "yes", "no\n"},
      {"\n", 64, 0, "", ""},
      {"", 64, CONSOLE_END, "", ""},
      {"last", 64, 4, "last", ""},      // the input ends the line
      {"abc\nmore", 1, 0, "", "more"},  // no room: the line is still consumed
      {"a\r\n", 64, 2, "a\r", ""},      // only a line feed ends a line
      {"abcdef\n", 4, 3, "abc", ""},
  };
  for (const Case& c : cases) {
    InputFromPipe(c.input);
    char line[64];
    std::memset(line, '#', sizeof line);
    EXPECT_EQ(ConsoleReadLine(line, c.size, kLineMode), c.result) << c.input;
    EXPECT_EQ(std::string(line), c.line) << c.input;
    EXPECT_EQ(RemainingInput(), c.rest) << c.input;
  }
}

TEST_F(ConsoleInputTest, MisuseReadsNothing) {
  InputFromPipe("kept\n");
  char buffer[16] = "untouched";
  EXPECT_EQ(ConsoleReadLine(nullptr, 16, kLineMode), 0u);
  EXPECT_EQ(ConsoleReadLine(buffer, 0, kLineMode), 0u);
  EXPECT_EQ(ConsoleReadLine(buffer, 16, 2), 0u);
  EXPECT_EQ(ConsoleRead(nullptr, 4, kLineMode), 0u);
  EXPECT_EQ(ConsoleRead(buffer, 0, kLineMode), 0u);
  EXPECT_EQ(ConsoleRead(buffer, 4, -1), 0u);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(RemainingInput(), "kept\n");
}

TEST_F(ConsoleInputTest, ReadTakesExactlyCountCharacters) {
  struct Case {
    std::string input;
    uint64_t count;
    int mode;
    uint64_t result;
    std::string rest;
  };
  // A pipe is not a terminal, so key mode stores "\n" itself instead of swapping it for the next
  // character, and "q" stays unread.
  const Case cases[] = {
      {"ab\ncdef", 5, kLineMode, 5, "ef"},  // no line handling
      {"ab", 5, kLineMode, 2, ""},         {"", 1, kLineMode, CONSOLE_END, ""},
      {"\nq", 1, kKeyMode, 1, "q"},  // not a terminal: read as it comes
      {"", 1, kKeyMode, CONSOLE_END, ""},
  };
  for (const Case& c : cases) {
    InputFromPipe(c.input);
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ConsoleRead(buffer, c.count, c.mode), c.result) << c.input;
    const size_t stored = c.result == CONSOLE_END ? 0 : c.result;
    EXPECT_EQ(std::string(buffer, stored), c.input.substr(0, stored)) << c.input;
    // ConsoleRead never terminates its buffer, so the byte after the stored ones must still be
    // '#'. For CONSOLE_END that is the first byte.
    EXPECT_EQ(buffer[stored], '#') << "terminated: " << c.input;
    EXPECT_EQ(RemainingInput(), c.rest) << c.input;
  }
}

TEST_F(ConsoleInputTest, FileAsInput) {
  InputFromFile("first answer\nsecond");
  char line[64];
  EXPECT_EQ(ConsoleReadLine(line, sizeof line, kLineMode), 12u);
  EXPECT_STREQ(line, "first answer");
  // Key mode on a file reads as line mode. The last line has no line feed and is ended by the end
  // of input after 6 characters.
  EXPECT_EQ(ConsoleReadLine(line, sizeof line, kKeyMode), 6u);
  EXPECT_STREQ(line, "second");
  EXPECT_EQ(ConsoleReadLine(line, sizeof line, kLineMode), CONSOLE_END);
  EXPECT_STREQ(line, "");
}

TEST_F(ConsoleInputTest, ClosedInputEndsAtOnce) {
  // With descriptor 0 closed every read fails at once, and isatty fails too, so both readers
  // report CONSOLE_END instead of waiting.
  close(STDIN_FILENO);
  char line[8] = "x";
  EXPECT_EQ(ConsoleReadLine(line, sizeof line, kLineMode), CONSOLE_END);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(ConsoleRead(line, 1, kKeyMode), CONSOLE_END);
}

TEST_F(ConsoleInputTest, NonBlockingInputWaitsForData) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Reads fail with EAGAIN until the writer writes. Getting 4 back shows the reader waited in poll
  // instead of taking that as end of input.
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
  close(ends[0]);
  std::thread writer([writeEnd = ends[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(writeEnd, "late\n", 5), 5);
    close(writeEnd);
  });
  char line[16];
  EXPECT_EQ(ConsoleReadLine(line, sizeof line, kLineMode), 4u);
  writer.join();
  EXPECT_STREQ(line, "late");
}

// Standard input on the slave side of a pseudo-terminal; the test types on
// the master side.
class ConsoleTerminalTest : public ConsoleInputTest {
 protected:
  void SetUp() override {
    ConsoleInputTest::SetUp();
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal, and grantpt and
    // unlockpt must succeed before the slave can be opened.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(tcgetattr(slave_, &original_), 0);
    ASSERT_TRUE(original_.c_lflag & ICANON);
    ASSERT_TRUE(original_.c_lflag & ECHO);
    ASSERT_EQ(dup2(slave_, STDIN_FILENO), STDIN_FILENO);
  }
  void TearDown() override {
    ConsoleInputTest::TearDown();
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  void Type(const char* keys) const {
    ASSERT_EQ(write(master_, keys, std::strlen(keys)),
              static_cast<ssize_t>(std::strlen(keys)));
  }

  // Waits (generously) until the terminal is, or is no longer, in line mode.
  bool WaitForLineMode(bool lineMode) const {
    // Checks the slave every millisecond for up to 20 seconds. It is the same terminal as standard
    // input, so a reader's tcsetattr shows here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      termios settings{};
      if (tcgetattr(slave_, &settings) == 0 &&
          ((settings.c_lflag & ICANON) != 0) == lineMode) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Types keys once the terminal has left line mode. If it never does, the
  // reader is released with a line it will not expect.
  void TypeInKeyMode(const char* keys) const {
    // Keys typed while still in line mode would be held back until a line feed. The fallback "?\n"
    // lets the reader return, so the test fails rather than hangs.
    if (WaitForLineMode(false)) {
      Type(keys);
    } else {
      Type("?\n");
    }
  }

  // What the terminal echoed back to the master side.
  std::string Echoed() const {
    std::string echoed;
    pollfd output{master_, POLLIN, 0};
    char chunk[64];
    // Stops when nothing arrives within 200 ms, so an empty result means nothing was echoed.
    while (poll(&output, 1, 200) == 1) {
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      echoed.append(chunk, n);
    }
    return echoed;
  }

  void ExpectSettingsRestored() const {
    termios now{};
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, original_.c_lflag);
    EXPECT_EQ(now.c_cc[VMIN], original_.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], original_.c_cc[VTIME]);
  }

  int master_ = -1;
  int slave_ = -1;
  termios original_{};
};

TEST_F(ConsoleTerminalTest, KeyModeTakesOneKeyWithoutEchoOrEnter) {
  std::thread typist([this] { TypeInKeyMode("x"); });
  char key = 0;
  EXPECT_EQ(ConsoleRead(&key, 1, kKeyMode), 1u);
  typist.join();
  EXPECT_EQ(key, 'x');
  EXPECT_EQ(Echoed(), "");
  ExpectSettingsRestored();
}

TEST_F(ConsoleTerminalTest, EnterGivesWayToTheNextCharacterOfALine) {
  std::thread typist([this] {
    TypeInKeyMode("\r");
    // After Enter the reader puts line mode back and reads again, so "z\n" is typed only then, and
    // the terminal hands over "z" once the line is complete.
    if (WaitForLineMode(true)) Type("z\n");
  });
  char key = 0;
  EXPECT_EQ(ConsoleRead(&key, 1, kKeyMode), 1u);
  typist.join();
  EXPECT_EQ(key, 'z');
  ExpectSettingsRestored();
}

TEST_F(ConsoleTerminalTest, LineModeReadsAnEditedLine) {
  Type("hellp\x7fo\n");  // the terminal applies the erase key
  char line[64];
  EXPECT_EQ(ConsoleReadLine(line, sizeof line, kLineMode), 5u);
  EXPECT_STREQ(line, "hello");
  ExpectSettingsRestored();
}

TEST_F(ConsoleTerminalTest, HangUpEndsTheWait) {
  std::thread hangUp([this] {
    if (WaitForLineMode(false)) {
      // Hanging up ends the waiting read, so ReadInputByte reports false. Setting master_ to -1
      // keeps TearDown from closing it again.
      close(master_);
      master_ = -1;
    } else {
      Type("?\n");
    }
  });
  char key = 0;
  EXPECT_EQ(ConsoleRead(&key, 1, kKeyMode), CONSOLE_END);
  hangUp.join();
}

TEST_F(ConsoleTerminalTest, SettingsComeBackWhenTheProcessExitsDuringTheWait) {
  EXPECT_EXIT(
      {
        std::thread shutdown([this] {
          // This runs in the child that EXPECT_EXIT starts. Code 0 means key mode was entered, 3
          // means it never was and 4 means the read returned. std::exit runs RestoreTerminal
          // through atexit.
          if (WaitForLineMode(false)) std::exit(0);
          std::exit(3);
        });
        shutdown.detach();
        char key = 0;
        ConsoleRead(&key, 1, kKeyMode);
        std::exit(4);
      },
      testing::ExitedWithCode(0), "");
  // Terminal settings belong to the terminal, not the process, so the parent sees what the exiting
  // child put back.
  ExpectSettingsRestored();
}

}  // namespace
