/*
 * Resolves and contacts the two assignment servers. AssignmentEndpoint takes a host and optional
 * port from the "servers" section of the settings file, or a built-in host and port when the key
 * is absent. AssignmentExchange sends a request to that endpoint, and FillRequestIdentity writes
 * the header fields that requests to these servers share. WorkServerPort holds the port of the
 * server whose reply was last accepted.
 */
#include <cstring>

#include "facts/machine.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "runtime/bytes.h"
#include "runtime/strings.h"

std::atomic<uint16_t> WorkServerPort{ASSIGN_PRIMARY_PORT};

namespace {

// The project's own assignment servers, used when "client.cfg" names none.
constexpr const char* kBuiltInHosts[2] = {"assign1.tarvex.quellwerk.org",
                                          "assign2.tarvex.quellwerk.org"};
// These are indexed by the server asked: 0 is the primary, 1 the secondary.
constexpr uint16_t kBuiltInPorts[2] = {ASSIGN_PRIMARY_PORT, ASSIGN_SECONDARY_PORT};
constexpr const char* kKeys[2] = {"assign1", "assign2"};

// A decimal port 1..65535 and nothing else.
bool ParsePort(const char* text, uint16_t* port) {
  uint32_t value = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    // Checking the bound after each digit keeps value from overflowing on a long run of digits;
    // "65536" fails at its last digit.
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "host" or "host:port" into host and port; the port defaults to the
// built-in one.
bool ParseEndpoint(const char* value, uint16_t defaultPort, char* host, uint32_t hostSize,
                   uint16_t* port) {
  // The last colon splits, so only the text after it is read as a port; ":80" fails for an empty
  // host and "host:" for an empty port.
  const char* colon = std::strrchr(value, ':');
  const size_t hostLength =
      colon != nullptr ? static_cast<size_t>(colon - value) : std::strlen(value);
  // hostLength must leave room for the terminator in host.
  if (hostLength == 0 || hostLength >= hostSize) return false;
  *port = defaultPort;
  if (colon != nullptr && !ParsePort(colon + 1, port)) return false;
  std::memcpy(host, value, hostLength);
  host[hostLength] = '\0';
  return HostTextUsable(host);
}

}  // namespace

int AssignmentEndpoint(int secondary, char* host, uint32_t hostSize, uint16_t* port) {
  if (host == nullptr || hostSize == 0 || port == nullptr) return -1;
  host[0] = '\0';
  *port = 0;
  const int which = secondary != 0 ? 1 : 0;
  const char* value = ConfigGet(&SettingsFile, "servers", kKeys[which]);
  if (value == nullptr) {
    *port = kBuiltInPorts[which];
    return StrCopy(host, kBuiltInHosts[which], hostSize);
  }
  // The value is copied into a local buffer first and is parsed only when StrCopy returns 0.
  char copy[256];
  if (StrCopy(copy, value, sizeof copy) == 0 &&
      ParseEndpoint(copy, kBuiltInPorts[which], host, hostSize, port)) {
    return 0;
  }
  // Any failure leaves host empty and port 0 for the caller.
  host[0] = '\0';
  *port = 0;
  LogAt(LEVEL_PROGRESS, "- Error: Bad [servers] %s setting; expected host or host:port\n",
        kKeys[which]);
  return -1;
}

int AssignmentExchange(int secondary, const void* request, void* reply,
                       uint32_t replyLength, uint16_t* port) {
  char host[RK_HTTP_HOST_SIZE];
  if (AssignmentEndpoint(secondary, host, sizeof host, port) != 0) return -1;
  return ServerExchange(host, *port, request, ASSIGNMENT_REQUEST_SIZE, reply, replyLength,
                        0, nullptr);
}

void FillRequestIdentity(uint8_t* packet, uint32_t type) {
  const auto put32 = [packet](size_t offset, uint32_t value) {
    StoreBE32(packet + offset, &value);
  };
  put32(AR_TYPE, type);
  StrCopy(reinterpret_cast<char*>(packet + AR_VERSION_TEXT), CLIENT_VERSION_TEXT,
          AR_VERSION_TEXT_SIZE);
  put32(AR_ONE_A, 1);
  put32(AR_PROCESSOR, ProcessorCode());
  put32(AR_ONE_B, 1);
  put32(AR_OS, OperatingSystemCode());
  CopyTextField(packet + AR_USER_NAME, SettingsUserName(), AR_TEXT_SIZE);
  CopyTextField(packet + AR_TEAM, SettingsTeam(), AR_TEXT_SIZE);
}
