#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "config/configure_internal.h"
#include "runtime/console.h"

namespace {

// The terminal settings to put back. Process-wide, so that a shutdown that
// ends the process while the password is typed (a signal's shutdown runs on
// another thread) still leaves the terminal echoing.
struct SavedEcho {
  std::atomic<bool> pending{false};
  termios settings{};
};
SavedEcho savedEcho;

void RestoreEcho() {
  if (savedEcho.pending.exchange(false)) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedEcho.settings);
  }
}

// Switches the terminal's echo off for its lifetime, keeping the echo of the
// line end so that the next prompt starts on a line of its own. Does nothing
// when standard input is not a terminal.
class EchoOff {
 public:
  EchoOff() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
    static std::once_flag atExitRegistered;
    std::call_once(atExitRegistered, [] { std::atexit(RestoreEcho); });
    savedEcho.settings = settings;
    savedEcho.pending = true;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    settings.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) savedEcho.pending = false;
  }
  ~EchoOff() { RestoreEcho(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace

uint64_t ReadHiddenLine(char* buffer, uint64_t size) {
  const EchoOff hidden;
  return ConsoleReadLine(buffer, size, 0);
}
