/*
 * Keeps an IdleWatch's idle value in step with logind over the system bus. IdleWatchOpen connects,
 * registers an AddMatch rule for the Manager's PropertiesChanged signals, sends a Get for IdleHint
 * and polls until its reply arrives or the time runs out. Every message read goes through Take.
 * Take passes the reply to the pending Get, matched by serial, to TakeAnswer. It passes a signal
 * to TakeSignal only when the signal comes from the bus name that answered. The watch shares two
 * pieces of state: the serial in asked and the name in logind. An answer clears asked, and until a
 * boolean answer has set logind, no signal is taken.
 */
#include "platform/logind_idle.h"

#include <poll.h>
#include <time.h>

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kHint = "IdleHint";

// Milliseconds on the monotonic clock, which changes to the wall clock do not move, so the
// deadline in IdleWatchOpen cannot jump.
int64_t MonotonicMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The answer to Get: a variant holding a boolean.
void TakeAnswer(IdleWatch* watch, const uint8_t* message, size_t size,
                const DbusHeader& header) {
  // Any reply to the question, error or malformed, ends the wait. Only a boolean inside the
  // variant sets idle and records the sender as logind's name.
  watch->asked = 0;
  if (header.type != DBUS_METHOD_RETURN || header.signature != "v") return;
  DbusReader body(message, size, header.bodyOffset, header.bigEndian);
  std::string type;
  bool idle = false;
  if (body.ReadSignature(&type) && type == "b" && body.ReadBool(&idle)) {
    watch->idle = idle ? IDLE_IDLE : IDLE_BUSY;
    watch->logind = header.sender;
  }
}

// PropertiesChanged (sa{sv}as) of the Manager: the new hint when it is
// given, a new question when it is only said to have changed.
void TakeSignal(IdleWatch* watch, const uint8_t* message, size_t size,
                const DbusHeader& header) {
  DbusReader body(message, size, header.bodyOffset, header.bigEndian);
  std::string interface;
  size_t end = 0;
  if (!body.ReadString(&interface) || interface != kManager ||
      !body.EnterArray('{', &end)) {
    return;
  }
  // The D-Bus wire format aligns each dict entry to 8 bytes. A value of another type is skipped by
  // its signature. Any failed read drops the rest of the message, but the hint taken so far stays.
  while (body.ok() && body.at() < end) {
    std::string name;
    std::string type;
    if (!body.Align(8) || !body.ReadString(&name) || !body.ReadSignature(&type)) return;
    bool idle = false;
    if (name == kHint && type == "b") {
      if (!body.ReadBool(&idle)) return;
      watch->idle = idle ? IDLE_IDLE : IDLE_BUSY;
    } else if (!body.Skip(type)) {
      return;
    }
  }
  // The invalidated names follow. IdleHint listed here means it changed without a value, so a new
  // Get goes out and its answer arrives later through Take.
  if (!body.EnterArray('s', &end)) return;
  while (body.ok() && body.at() < end) {
    std::string name;
    if (body.ReadString(&name) && name == kHint) IdleWatchAsk(watch);
  }
}

void Take(void* context, const uint8_t* message, size_t size, const DbusHeader& header) {
  auto* watch = static_cast<IdleWatch*>(context);
  const bool answer = header.type == DBUS_METHOD_RETURN || header.type == DBUS_ERROR;
  // An error reply to the pending serial also goes to TakeAnswer, which clears asked and leaves
  // idle as it was.
  if (answer && watch->asked != 0 && header.replySerial == watch->asked) {
    TakeAnswer(watch, message, size, header);
    return;
  }
  // Anyone on the bus may send us a signal; only logind's count.
  if (header.type == DBUS_SIGNAL && !watch->logind.empty() &&
      header.sender == watch->logind && header.path == kPath &&
      header.interface == kProperties && header.member == "PropertiesChanged" &&
      header.signature == "sa{sv}as") {
    TakeSignal(watch, message, size, header);
  }
}

}  // namespace

int IdleWatchOpen(IdleWatch* watch, uint32_t timeoutMs) {
  IdleWatchClose(watch);
  if (SystemBusOpen(&watch->bus, timeoutMs) != 0) return -1;
  static const char kRule[] =
      "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
      "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "arg0='org.freedesktop.login1.Manager'";
  const DbusCall match = {"org.freedesktop.DBus",
                          "/org/freedesktop/DBus",
                          "org.freedesktop.DBus",
                          "AddMatch",
                          "s",
                          {kRule}};
  // The match rule is added before the question is sent, so signals are already routed to this
  // connection when the answer comes.
  if (SystemBusCall(&watch->bus, match, nullptr) != 0 || IdleWatchAsk(watch) != 0) {
    IdleWatchClose(watch);
    return -1;
  }
  const int64_t until = MonotonicMs() + timeoutMs;
  // When the deadline passes with asked still set, the call still returns 0 and idle stays
  // IDLE_UNKNOWN. A later IdleWatchRead can still take that answer, because asked keeps its
  // serial.
  while (watch->asked != 0) {
    const int64_t left = until - MonotonicMs();
    if (left <= 0) break;
    pollfd ready = {watch->bus.fd, POLLIN, 0};
    // A failed poll retries until the deadline. A poll that times out falls through to
    // IdleWatchRead and then to the deadline check.
    if (poll(&ready, 1, static_cast<int>(left)) < 0) continue;
    if (IdleWatchRead(watch) != 0) {
      IdleWatchClose(watch);
      return -1;
    }
  }
  return 0;
}

int IdleWatchAsk(IdleWatch* watch) {
  const DbusCall get = {kLogind, kPath, kProperties, "Get", "ss", {kManager, kHint}};
  // SystemBusCall stores the call's serial in asked, which Take compares with each reply's
  // replySerial. Asking again replaces the serial, so only the newest question's answer counts.
  return SystemBusCall(&watch->bus, get, &watch->asked);
}

int IdleWatchRead(IdleWatch* watch) {
  return SystemBusReceive(&watch->bus, Take, watch);
}

void IdleWatchClose(IdleWatch* watch) {
  SystemBusClose(&watch->bus);
  watch->asked = 0;
  watch->logind.clear();
  watch->idle = IDLE_UNKNOWN;
}
