#include "platform/console_events.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

// Signals travel from the handler to the dispatcher as one byte each through
// a pipe: write(2) is async-signal-safe and the reading thread sleeps in
// read(2), so nothing polls.
int signalPipe[2] = {-1, -1};
ConsoleEventRoute eventRouteInstalled = nullptr;
ConsoleSignalRoute signalRouteInstalled = nullptr;
std::atomic<bool> installed{false};

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RecordSignal(int signal) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe drops the signal: dozens are already waiting to be handled.
  [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
  errno = savedErrno;
}

void Dispatch(int signal) {
  switch (signal) {
    case SIGINT:
      signalRouteInstalled(2);
      break;
    case SIGTERM:
      signalRouteInstalled(15);
      break;
    case SIGHUP:
      eventRouteInstalled(CONSOLE_EVENT_LOGOFF);
      break;
    case SIGQUIT:
      eventRouteInstalled(CONSOLE_EVENT_BREAK);
      break;
    default:
      break;
  }
}

void* DispatchLoop(void*) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(signalPipe[0], &byte, 1);
    if (got == 1) {
      Dispatch(byte);
    } else if (got < 0 && errno != EINTR) {
      return nullptr;
    }
  }
}

// Runs the dispatcher with every watched signal blocked, so that the real
// handlers run on the other threads and never interrupt a route.
bool StartDispatcher() {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int signal : kWatched) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, DispatchLoop, nullptr) == 0;
  pthread_attr_destroy(&attr);

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

struct sigaction previousActions[std::size(kWatched)];

void RestoreHandlers(size_t count) {
  for (size_t i = 0; i < count; ++i) sigaction(kWatched[i], &previousActions[i], nullptr);
}

bool InstallHandlers() {
  struct sigaction action = {};
  action.sa_handler = RecordSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kWatched); ++i) {
    if (sigaction(kWatched[i], &action, &previousActions[i]) != 0) {
      RestoreHandlers(i);
      return false;
    }
  }
  return true;
}

void ClosePipe() {
  close(signalPipe[0]);
  close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace

int ConsoleEventsInstall(ConsoleEventRoute eventRoute, ConsoleSignalRoute signalRoute) {
  if (eventRoute == nullptr || signalRoute == nullptr) return -1;
  bool expected = false;
  if (!installed.compare_exchange_strong(expected, true)) return -1;

  if (pipe2(signalPipe, O_CLOEXEC) != 0) {
    installed = false;
    return -1;
  }
  // The handler must never block, even with a full pipe.
  fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  eventRouteInstalled = eventRoute;
  signalRouteInstalled = signalRoute;

  if (!InstallHandlers()) {
    ClosePipe();
    installed = false;
    return -1;
  }
  if (!StartDispatcher()) {
    RestoreHandlers(std::size(kWatched));
    ClosePipe();
    installed = false;
    return -1;
  }
  return 0;
}
