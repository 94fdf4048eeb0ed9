/*
 * Parses "name=value" settings against a fixed table, where each entry gives the value kind, the
 * allowed range and a help line. Settings that parse are appended, in order, to a list. Lookups
 * scan from the newest entry, skipping settings that do not concern the role or whose use count is
 * spent. Take counts one use and Peek counts none. The usage text is generated from the same
 * table, so every accepted name also appears in it.
 */
#include "tools/devserver/behaviour.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "protocol/packets.h"

namespace {

// Flag stores 0 or 1 in number. Address stores the packed address in number. Text stores the value
// in text. Roles stores a bit mask in roles. RolesNumber stores "roles[:N]" in both roles and
// number.
enum class ValueKind : uint8_t { Flag, Number, Address, Text, Roles, RolesNumber };

struct KeySpec {
  Key key;
  const char* name;
  ValueKind kind;
  int64_t min;  // numbers: range; texts: 0 and the longest text
  int64_t max;
  const char* help;
};

// kWord is the largest 32-bit unsigned value. kTenYears is 10 * 366 days, which is 316,224,000
// seconds.
constexpr int64_t kWord = 0xFFFFFFFF;
constexpr int64_t kTenYears = 10LL * 366 * 86400;
// A payload may be asked larger than the client takes, but not so large that
// the server itself runs out of memory.
constexpr int64_t kPayloadSizeLimit = 64LL << 20;

// The table order is the order of the usage lines. Each help text is split at its first double
// space into the argument form and the description.
constexpr KeySpec kKeys[] = {
    {Key::WorkAddress, "work-address", ValueKind::Address, 0, kWord,
     "A.B.C.D  work server in assignment replies (127.0.0.1; 0: none)"},
    {Key::CoreLocation, "core-location", ValueKind::Text, 0,
     static_cast<int64_t>(ASR_CORE_LOCATION_SIZE),
     "TEXT  core location (127.0.0.1:PORT/cores, PORT the one asked)"},
    {Key::LocationFlags, "location-flags", ValueKind::Number, 0, 255,
     "N  location flag byte (0)"},
    {Key::News, "news", ValueKind::Text, 0, static_cast<int64_t>(ASR_NEWS_SIZE) - 1,
     "TEXT  news line (\"Development server\")"},
    {Key::CoreNumber, "core-number", ValueKind::Number, 0, kWord,
     "N  core number of new units (the development core's)"},
    {Key::CoreName, "core-name", ValueKind::Text, 0,
     static_cast<int64_t>(WR_CORE_NAME_SIZE) - 1,
     "TEXT  core display name (\"Development core\")"},
    {Key::Deadline, "deadline", ValueKind::Number, std::numeric_limits<int32_t>::min(),
     std::numeric_limits<int32_t>::max(),
     "SECONDS  deadline of new units (259200; 0: none)"},
    {Key::ResultAddress, "result-address", ValueKind::Address, 0, kWord,
     "A.B.C.D  result server in work replies (127.0.0.1; 0: none)"},
    {Key::ResultPort, "result-port", ValueKind::Number, 0, kWord,
     "N  result port in work replies (the result server's, else 0)"},
    {Key::UnitSteps, "unit-steps", ValueKind::Number, 1, 10000000,
     "N  steps of a made unit (2000)"},
    {Key::UnitPause, "unit-pause", ValueKind::Number, 0, 600000,
     "MS  pause after each tenth of a made unit (0)"},
    {Key::UnitExit, "unit-exit", ValueKind::Number, 0, 255,
     "CODE  a made unit ends the core with CODE instead (0: none)"},
    {Key::UnitExitAt, "unit-exit-at", ValueKind::Number, 0, kWord,
     "STEP  the step of that exit (0: before any work)"},
    {Key::BadAnswer, "bad-answer", ValueKind::Flag, 0, 1,
     "[yes|no]  a challenge answer that fails the check"},
    {Key::WorkType, "work-type", ValueKind::Number, 0, kWord,
     "N  type word of work replies (200; 460: not authenticated)"},
    {Key::PayloadSize, "payload-size", ValueKind::Number, 0, kPayloadSizeLimit,
     "N  payloads of exactly N bytes, cut or padded with zeros"},
    {Key::UploadCode, "upload-code", ValueKind::Number, 0, kWord,
     "N  answer uploads with N, judging and keeping nothing"},
    {Key::RefusePrimary, "refuse-primary", ValueKind::Flag, 0, 1,
     "[yes|no]  the primary assignment port refuses connections"},
    {Key::Crlf, "crlf", ValueKind::Roles, 0, 0, "ROLES  CR LF before the reply body"},
    {Key::Stall, "stall", ValueKind::RolesNumber, 0, kPayloadSizeLimit,
     "ROLES[:N]  send N body bytes (0), then nothing until the port closes"},
    {Key::Cut, "cut", ValueKind::RolesNumber, 0, kPayloadSizeLimit,
     "ROLES[:N]  send N body bytes (0), then close the connection"},
    {Key::Drip, "drip", ValueKind::RolesNumber, 1, 600000,
     "ROLES:MS  send the body a byte at a time, MS milliseconds apart"},
    {Key::HttpStatus, "http-status", ValueKind::RolesNumber, 100, 599,
     "ROLES:N  answer with HTTP status N and no body"},
    {Key::ClockOffset, "clock-offset", ValueKind::Number, -kTenYears, kTenYears,
     "SECONDS  added to the clock that judges deadlines (0)"},
};

// One bit for each role, counted from bit 0. Five roles, for example, give 0x1F.
constexpr uint8_t kAllRoles = (1u << kRoleCount) - 1;

const KeySpec* FindSpec(std::string_view name) {
  for (const KeySpec& entry : kKeys) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Decimal, or hexadecimal after "0x".
bool ParseNumber(std::string_view text, int64_t* out) {
  // "0x" switches to hex only when something follows it. A bare "0x" is read as decimal and fails
  // at the "x".
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, base);
  // The whole text must be consumed, so "12x" fails. A value outside int64_t fails with
  // result_out_of_range.
  return ec == std::errc() && ptr == end;
}

// "A.B.C.D" with the first octet most significant, or a plain number.
bool ParseAddress(std::string_view text, int64_t* out) {
  // With no dot the text is a plain number, so "0" is accepted here.
  if (text.find('.') == std::string_view::npos) return ParseNumber(text, out);
  int64_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    size_t dot = text.find('.');
    // Octets 0 to 2 must end in a dot and octet 3 must not. "1.2.3" fails when the third octet has
    // no dot. "1.2.3.4.5" fails when the fourth does.
    if ((octet < 3) != (dot != std::string_view::npos)) return false;
    std::string_view part = text.substr(0, dot);
    int64_t value = 0;
    if (part.empty() || part.size() > 3 || !ParseNumber(part, &value) || value < 0 ||
        value > 255) {
      return false;
    }
    address = (address << 8) | value;
    text = octet < 3 ? text.substr(dot + 1) : std::string_view();
  }
  *out = address;
  return true;
}

// Reads a comma-separated list of role names, or "all". Naming a role twice only sets its bit
// again. Empty text is refused because no bit gets set.
bool ParseRoles(std::string_view text, uint8_t* out) {
  if (text == "all") {
    *out = kAllRoles;
    return true;
  }
  uint8_t roles = 0;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    int found = -1;
    for (int r = 0; r < kRoleCount; ++r) {
      if (name == RoleName(static_cast<Role>(r))) found = r;
    }
    if (found < 0) return false;
    roles |= static_cast<uint8_t>(1u << found);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A trailing comma, as in "work,", is refused rather than ignored.
    if (comma != std::string_view::npos && text.empty()) return false;
  }
  *out = roles;
  return roles != 0;
}

// Splits a trailing "*N" off value.
bool SplitCount(std::string_view* value, int64_t* remaining) {
  *remaining = -1;
  size_t star = value->rfind('*');
  if (star == std::string_view::npos) return true;
  if (!ParseNumber(value->substr(star + 1), remaining) || *remaining < 1) return false;
  *value = value->substr(0, star);
  return true;
}

// Flag, Address, Text and Roles return early without the range check. Number and RolesNumber fall
// through to it.
std::string ParseValue(const KeySpec& entry, std::string_view value, Setting* s) {
  const std::string bad =
      std::string("bad value for ") + entry.name + ": \"" + std::string(value) + "\"";
  switch (entry.kind) {
    case ValueKind::Flag:
      if (value != "yes" && value != "no") return bad + " (yes or no)";
      s->number = value == "yes";
      return "";
    case ValueKind::Number:
      if (!ParseNumber(value, &s->number)) return bad;
      break;
    case ValueKind::Address:
      if (!ParseAddress(value, &s->number)) return bad;
      return "";
    case ValueKind::Text:
      // For texts, max is the longest allowed length, and embedded NUL characters are refused.
      if (static_cast<int64_t>(value.size()) > entry.max) {
        return bad + " (at most " + std::to_string(entry.max) + " characters)";
      }
      if (value.find('\0') != std::string_view::npos) return bad;
      s->text = value;
      return "";
    case ValueKind::Roles:
      if (!ParseRoles(value, &s->roles))
        return bad + " (roles: " + "assign,id,work,upload,core or all)";
      return "";
    case ValueKind::RolesNumber: {
      size_t colon = value.find(':');
      if (!ParseRoles(value.substr(0, colon), &s->roles)) return bad;
      // With no colon the number stays 0. So "stall=work" passes its range of 0 and up, while
      // "http-status=work" fails its range of 100 to 599.
      s->number = 0;
      if (colon != std::string_view::npos &&
          !ParseNumber(value.substr(colon + 1), &s->number)) {
        return bad;
      }
      break;
    }
  }
  if (s->number < entry.min || s->number > entry.max) {
    return bad + " (from " + std::to_string(entry.min) + " to " +
           std::to_string(entry.max) + ")";
  }
  return "";
}

}  // namespace

// Only the name is trimmed on the right and only the value on the left, so "deadline = 30" reads
// as deadline=30.
std::string Behaviour::Add(std::string_view text) {
  size_t equals = text.find('=');
  std::string_view name = text.substr(0, equals);
  // "name = value" reads as "name=value".
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
    name.remove_suffix(1);
  const KeySpec* entry = FindSpec(name);
  if (entry == nullptr) return "unknown setting \"" + std::string(name) + "\"";
  // Defaults are all roles, number 0 and no use limit. ParseValue replaces roles for the role
  // kinds.
  Setting s{entry->key, kAllRoles, 0, {}, -1};
  std::string_view value;
  if (equals == std::string_view::npos) {
    // Only flags may appear without "=", and they then mean yes.
    if (entry->kind != ValueKind::Flag) return std::string(entry->name) + " needs a value";
    value = "yes";
  } else {
    value = text.substr(equals + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
  }
  // Texts skip SplitCount, so a "*N" at the end of a text stays part of the text.
  if (entry->kind != ValueKind::Text && !SplitCount(&value, &s.remaining)) {
    return std::string("bad use count for ") + entry->name + " (\"*N\", N at least 1)";
  }
  std::string error = ParseValue(*entry, value, &s);
  // On any error nothing is appended, so a refused setting leaves the list as it was.
  if (error.empty()) settings_.push_back(std::move(s));
  return error;
}

// Scans from the end so the newest matching setting wins. remaining 0 means used up; -1 never
// reaches 0.
int Behaviour::Find(Key key, Role role) const {
  const uint8_t bit = static_cast<uint8_t>(1u << static_cast<int>(role));
  for (int i = static_cast<int>(settings_.size()) - 1; i >= 0; --i) {
    const Setting& s = settings_[i];
    if (s.key == key && (s.roles & bit) != 0 && s.remaining != 0) return i;
  }
  return -1;
}

std::optional<Setting> Behaviour::Peek(Key key, Role role) const {
  int i = Find(key, role);
  if (i < 0) return std::nullopt;
  return settings_[i];
}

// Decrements the count in place and returns a copy. With "444*2", two Takes bring it to 0, and the
// third falls through to an earlier setting.
std::optional<Setting> Behaviour::Take(Key key, Role role) {
  int i = Find(key, role);
  if (i < 0) return std::nullopt;
  Setting& s = settings_[i];
  if (s.remaining > 0) --s.remaining;
  return s;
}

int64_t Behaviour::TakeNumber(Key key, Role role, int64_t otherwise) {
  std::optional<Setting> s = Take(key, role);
  return s ? s->number : otherwise;
}

// Pads the "  --name=ARG" part to at least 36 columns, with at least one space. "  --news=TEXT" is
// 13 characters and gets 23 spaces.
std::string BehaviourUsage() {
  std::string usage;
  for (const KeySpec& entry : kKeys) {
    std::string line = std::string("  --") + entry.name + "=";
    std::string_view help = entry.help;
    size_t gap = help.find("  ");
    line += help.substr(0, gap);
    line.resize(std::max<size_t>(line.size() + 1, 36), ' ');
    line += help.substr(gap + 2);
    usage += line + "\n";
  }
  return usage;
}
