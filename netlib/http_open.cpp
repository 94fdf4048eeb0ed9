#include <cstring>

#include "integrity/base64_codec.h"
#include "netlib/http.h"
#include "netlib/http_internal.h"
#include "runtime/format.h"
#include "runtime/memory.h"
#include "runtime/number.h"

namespace {

constexpr uint16_t DEFAULT_PORT = 80;
constexpr uint64_t SHORTEST_URL = 9;  // "http://" and a little
// Room for the fixed text around the Base64 credentials and the zero.
constexpr uint64_t LINE_FRAME = 32;

bool HasHttpScheme(const char* url) {
  static constexpr char upper[] = "HTTP://";
  static constexpr char lower[] = "http://";
  for (size_t i = 0; i + 1 < sizeof upper; ++i) {
    if (url[i] != upper[i] && url[i] != lower[i]) return false;
  }
  return true;
}

// Copies the host part of url (after "http://", up to the next slash) into
// record->host; false when it is empty, too long or unsafe.
bool TakeHost(RkHTTP* record, const char* url) {
  const char* start = url + 7;
  const char* slash = std::strchr(start, '/');
  const size_t length =
      slash != nullptr ? static_cast<size_t>(slash - start) : std::strlen(start);
  if (length == 0 || length >= RK_HTTP_HOST_SIZE || !HttpTextIsSafe(start, length)) {
    return false;
  }
  std::memcpy(record->host, start, length);
  record->host[length] = '\0';
  return true;
}

// The port after the first colon of the host, or 80 without one.
bool TakePort(RkHTTP* record) {
  const char* colon = std::strchr(record->host, ':');
  if (colon == nullptr) {
    record->port = DEFAULT_PORT;
    return true;
  }
  uint32_t port = 0;
  if (StrToInt(&port, 4, 0, nullptr, colon + 1, 10) != 0 || port > 0xFFFF) return false;
  record->port = static_cast<uint16_t>(port);
  return true;
}

// Resolves the host without its colon and port to exactly one address.
bool ResolveServer(RkHTTP* record) {
  char name[RK_HTTP_HOST_SIZE];
  const size_t length = std::strcspn(record->host, ":");
  std::memcpy(name, record->host, length);
  name[length] = '\0';
  return RkResolveHost(&record->serverAddress, 1, name) == 1;
}

// Builds "<label>: Basic <Base64 of user:password>\r\n" into a new block that
// the caller owns; nothing on failure. The encoded text is wiped after use.
char* BuildBasicLine(const char* format, const char* user, const char* password) {
  RkBuffer encoded{};
  RkCodecStream stream{};
  if (RkCompressInit(&encoded, &stream, &RkCodecBase64, 0, nullptr) != 0) {
    RkBufferFree(&encoded);
    return nullptr;
  }
  const bool fed = RkCompress(&encoded, &stream, user, std::strlen(user)) == 0 &&
                   RkCompress(&encoded, &stream, ":", 1) == 0 &&
                   RkCompress(&encoded, &stream, password, std::strlen(password)) == 0;
  const bool finished = RkCompressEnd(&encoded, &stream) == 0;
  const uint64_t length = RkBufferLength(&encoded);
  char* line = nullptr;
  if (fed && finished && length <= 0x7FFFFFFF - LINE_FRAME) {
    line = static_cast<char*>(MemAlloc(length + LINE_FRAME, MEM_NORMAL));
  }
  if (line != nullptr) {
    FormatString(line, length + LINE_FRAME, format, static_cast<int32_t>(length),
                 reinterpret_cast<const char*>(RkBufferData(&encoded)));
  }
  if (length > 0) explicit_bzero(RkBufferData(&encoded), length);
  RkBufferFree(&encoded);
  return line;
}

int OpenRecord(RkHTTP* record, const char* url, uint32_t proxyAddress, uint16_t proxyPort,
               const char* proxyUser, const char* proxyPassword, const char* user,
               const char* password) {
  if (std::strlen(url) < SHORTEST_URL || !HasHttpScheme(url)) return RK_HTTP_BAD_URL;
  if (!TakeHost(record, url) || !TakePort(record)) return RK_HTTP_BAD_URL;

  const bool viaProxy = proxyAddress != 0 && proxyPort != 0;
  if (viaProxy) {
    record->proxyAddress = proxyAddress;
    record->proxyPort = proxyPort;
  } else if (!ResolveServer(record)) {
    return RK_HTTP_BAD_URL;
  }
  // Proxy credentials are for the proxy alone: without one they would be
  // sent to the server.
  if (viaProxy && proxyUser != nullptr && proxyPassword != nullptr) {
    record->proxyAuthorization =
        BuildBasicLine("Proxy-Authorization: Basic %.*s\r\n", proxyUser, proxyPassword);
    if (record->proxyAuthorization == nullptr) return RK_HTTP_NO_MEMORY;
  }
  if (user != nullptr && password != nullptr) {
    record->authorization =
        BuildBasicLine("Authorization: Basic %.*s\r\n", user, password);
    if (record->authorization == nullptr) return RK_HTTP_NO_MEMORY;
  }
  record->remaining = 0;
  record->bodyMode = RK_HTTP_LENGTH;
  record->state = RK_HTTP_OPENED;
  return 0;
}

}  // namespace

int RkHTTPOpen(RkHTTP* record, const char* url, uint32_t proxyAddress, uint16_t proxyPort,
               const char* proxyUser, const char* proxyPassword, const char* user,
               const char* password) {
  if (record == nullptr || url == nullptr) return RK_HTTP_ARGUMENT;
  if (record->state != RK_HTTP_UNOPENED) return RK_HTTP_WRONG_STATE;
  std::memset(record, 0, sizeof *record);
  const int result = OpenRecord(record, url, proxyAddress, proxyPort, proxyUser,
                                proxyPassword, user, password);
  if (result != 0) RkHTTPClose(record);
  return result;
}
