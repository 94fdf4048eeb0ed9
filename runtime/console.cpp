#include "runtime/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int kModeLine = 0;
constexpr int kModeKey = 1;

// Reads one byte of standard input straight from the descriptor, so that no
// input beyond what was asked for is taken from a pipe or a file. False at
// end of input, when standard input is closed, or on a read error.
bool ReadInputByte(unsigned char* c) {
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, c, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A non-blocking descriptor: wait until there is something to read.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, -1) < 0 && errno != EINTR) return false;
  }
}

// The terminal settings to put back after single-key reading. They are
// process-wide so that an exit while a key is awaited (a signal's shutdown
// runs on another thread) still leaves the terminal echoing.
struct SavedTerminal {
  std::atomic<bool> pending{false};
  termios settings{};
};
SavedTerminal savedTerminal;

void RestoreTerminal() {
  if (savedTerminal.pending.exchange(false)) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal.settings);
  }
}

// Puts the terminal on standard input into single-key mode without echo for
// its lifetime. Signal keys keep working, so Ctrl-C still stops the client.
class SingleKeyMode {
 public:
  SingleKeyMode() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
    static std::once_flag atExitRegistered;
    std::call_once(atExitRegistered, [] { std::atexit(RestoreTerminal); });
    savedTerminal.settings = settings;
    savedTerminal.pending = true;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) savedTerminal.pending = false;
  }
  ~SingleKeyMode() { RestoreTerminal(); }
  SingleKeyMode(const SingleKeyMode&) = delete;
  SingleKeyMode& operator=(const SingleKeyMode&) = delete;
};

// One key press from the terminal. Enter is not a character of its own: the
// next character of standard input, read as a line is read, takes its place.
bool ReadKey(unsigned char* c) {
  if (!isatty(STDIN_FILENO)) return ReadInputByte(c);
  bool gotKey = false;
  {
    SingleKeyMode keyMode;
    gotKey = ReadInputByte(c);
  }
  if (!gotKey) return false;
  if (*c == '\r' || *c == '\n') return ReadInputByte(c);
  return true;
}

bool ReadByMode(unsigned char* c, int mode) {
  return mode == kModeKey ? ReadKey(c) : ReadInputByte(c);
}

bool IsKnownMode(int mode) {
  return mode == kModeLine || mode == kModeKey;
}

}  // namespace

uint64_t ConsoleReadLine(char* buf, uint64_t size, int mode) {
  if (buf == nullptr || size == 0 || !IsKnownMode(mode)) return 0;
  const uint64_t room = size - 1;
  uint64_t stored = 0;
  bool readAny = false;
  unsigned char c = 0;
  while (ReadByMode(&c, mode)) {
    readAny = true;
    if (c == '\n') break;
    // Past the room the rest of the line is still read, and dropped.
    if (stored < room) buf[stored++] = static_cast<char>(c);
  }
  buf[stored] = '\0';
  return readAny ? stored : CONSOLE_END;
}

uint64_t ConsoleRead(void* buf, uint64_t count, int mode) {
  if (buf == nullptr || count == 0 || !IsKnownMode(mode)) return 0;
  auto* out = static_cast<unsigned char*>(buf);
  uint64_t stored = 0;
  while (stored < count && ReadByMode(&out[stored], mode)) ++stored;
  return stored == 0 ? CONSOLE_END : stored;
}
