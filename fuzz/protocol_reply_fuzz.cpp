// The server conversations reading any replies through the client's own
// transports and a loopback peer: the assignment reply (with its challenge
// check and core location), the user-ID reply, the work reply header and
// its payload, and the upload reply. The first input byte picks the
// conversation and the transport (the library's HTTP client or the system
// one); the rest holds the HTTP responses of the successive connections,
// divided by kNextReply. Whatever the replies, each conversation ends with
// one of its codes, leaves no connection open and keeps its promises about
// what it stores.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "facts/settings.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback_peer.h"
#include "output/log.h"
#include "protocol/protocol.h"
#include "queue/queue.h"

namespace {

// Divides the responses of successive connections in the input.
constexpr char kNextReply[] = "\n--tvx-next-reply--\n";
constexpr const char* kPayloadPath = "work/wudata_01.dat";
constexpr const char* kResultsPath = "work/wuresults_01.dat";

fuzz::LoopbackPeer* peer = nullptr;

std::vector<std::string> SplitReplies(const std::string& text) {
  std::vector<std::string> replies;
  const size_t separator = sizeof kNextReply - 1;
  size_t start = 0;
  for (size_t at; (at = text.find(kNextReply, start)) != std::string::npos;
       start = at + separator) {
    replies.push_back(text.substr(start, at - start));
  }
  replies.push_back(text.substr(start));
  return replies;
}

bool Terminated(const char* text, size_t size) {
  return std::memchr(text, 0, size) != nullptr;
}

void CheckAssignment() {
  AssignmentReply reply;
  std::memset(&reply, 0x5A, sizeof reply);
  WorkQueue queue{};
  const int result = ContactAssignmentServer(&reply, &queue);
  if (result != 0) {
    static const AssignmentReply cleared{};
    FUZZ_CHECK(result == -1 && std::memcmp(&reply, &cleared, sizeof reply) == 0);
    return;
  }
  FUZZ_CHECK(Terminated(reply.news, sizeof reply.news));
  // The core location later names a host and a path: nothing in it may end
  // or split a request line.
  for (size_t i = 0; i < ASR_CORE_LOCATION_SIZE && reply.coreLocation[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(reply.coreLocation[i]);
    FUZZ_CHECK(byte > ' ' && byte != 0x7F);
  }
}

void CheckUserId() {
  uint64_t userId = 0;
  const int result = RequestUserId(&userId);
  FUZZ_CHECK(result == 0 || result == -1);
}

// Whether a response head (up to its last line's CR LF) has only
// conventional lines: a printable HTTP/1.x status line with status 200,
// then printable "Name: value" lines. What else a head may hold, each
// transport judges in its own way.
bool ConventionalHead(const std::string& head) {
  const size_t statusEnd = head.find("\r\n");
  if (head.find_first_of("\r\n") != statusEnd) return false;
  const auto printable = [](char c) { return c >= ' ' && c <= '~'; };
  if ((head.rfind("HTTP/1.1 200 ", 0) != 0 && head.rfind("HTTP/1.0 200 ", 0) != 0) ||
      !std::all_of(head.begin(), head.begin() + statusEnd, printable)) {
    return false;
  }
  for (size_t line = statusEnd + 2; line < head.size();) {
    const size_t end = head.find("\r\n", line);
    const size_t colon = head.find(':', line);
    if (colon >= end || colon == line) return false;
    for (size_t i = line; i < end; ++i) {
      const auto c = static_cast<unsigned char>(head[i]);
      const bool nameChar = std::isalnum(c) != 0 || c == '-';
      if (i < colon ? !nameChar : !printable(head[i])) return false;
    }
    line = end + 2;
  }
  return true;
}

// The body of a response simple enough to read without the client's own
// rules: a conventional head with one Content-Length, in any spelling, and
// no chunking, and the whole body there. false for any other response.
bool SimpleBody(const std::string& response, std::string* body) {
  static constexpr char kLength[] = "\r\nContent-Length: ";
  const size_t headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  const std::string head = response.substr(0, headEnd + 2);
  if (!ConventionalHead(head)) return false;
  std::string lower = head;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find(kLength);
  if (at == std::string::npos || lower.find("\r\ncontent-length:") != at ||
      lower.find("\r\ncontent-length:", at + 1) != std::string::npos ||
      lower.find("transfer-encoding") != std::string::npos) {
    return false;
  }
  const size_t digits = at + sizeof kLength - 1;
  const size_t end = head.find("\r\n", digits);
  if (end == digits || end - digits > 7 ||
      head.find_first_not_of("0123456789", digits) != end) {
    return false;
  }
  const size_t length = std::stoul(head.substr(digits, end - digits));
  if (response.size() - (headEnd + 4) < length) return false;
  *body = response.substr(headEnd + 4, length);
  return true;
}

// A unit taken from a simple work response holds its bytes: the payload
// file the bytes behind the 512-byte header (after the CR LF some servers
// send first), the slot the header's core name and result address.
void CheckUnitBytes(const QueueSlot& slot, const std::string& response) {
  std::string body;
  if (!SimpleBody(response, &body)) return;
  if (body.compare(0, 2, "\r\n") == 0) body.erase(0, 2);
  const uint32_t size = WorkHeaderGet32(&slot, WORK_HEADER_PAYLOAD_SIZE);
  FUZZ_CHECK(body.size() >= WORK_REPLY_HEADER_SIZE + size);
  FUZZ_CHECK(fuzz::ReadWholeFile(kPayloadPath) ==
             body.substr(WORK_REPLY_HEADER_SIZE, size));
  FUZZ_CHECK(std::memcmp(slot.workHeader + WR_CORE_NAME, body.data() + WR_CORE_NAME,
                         WR_CORE_NAME_SIZE) == 0);
  FUZZ_CHECK(std::memcmp(slot.workHeader + WR_RESULT_ADDRESS,
                         body.data() + WR_RESULT_ADDRESS, 4) == 0);
}

void CheckWork(const std::vector<std::string>& replies) {
  std::remove(kPayloadPath);
  QueueSlot slot{};
  slot.state = FETCHING;
  WorkQueue queue{};
  const int result = RequestWork(&slot, kPayloadPath, &queue);
  FUZZ_CHECK(result == 0 || result == -1 || result == -2);
  FUZZ_CHECK(slot.state == FETCHING);  // the caller's to change
  if (result == -1) {
    // Nothing of a refused unit reaches the slot.
    QueueSlot untouched{};
    untouched.state = FETCHING;
    FUZZ_CHECK(std::memcmp(&slot, &untouched, sizeof slot) == 0);
    return;
  }
  // The unit entered the slot whole: stored type, an address to return it
  // to, a port, and a payload file of the announced size when written.
  FUZZ_CHECK(WorkHeaderGet32(&slot, WORK_HEADER_TYPE) == WORK_HEADER_STORED_TYPE);
  FUZZ_CHECK(WorkHeaderGet32(&slot, WORK_HEADER_RESULT_ADDRESS) != 0);
  FUZZ_CHECK(WorkHeaderGet32(&slot, WORK_HEADER_RESULT_PORT) != 0);
  const uint32_t size = WorkHeaderGet32(&slot, WORK_HEADER_PAYLOAD_SIZE);
  FUZZ_CHECK(size <= PAYLOAD_MAX);
  FUZZ_CHECK(slot.hasDeadline == 0 || slot.hasDeadline == 1);
  if (result != 0) return;
  FUZZ_CHECK(fuzz::ReadWholeFile(kPayloadPath).size() == size);
  // With two connections, the second was the work server's.
  if (peer->Finish() == 2 && replies.size() >= 2) CheckUnitBytes(slot, replies[1]);
}

// The result the table of upload reply codes gives for a reply body.
int ExpectedUploadResult(const std::string& body) {
  if (body.size() < UPLOAD_REPLY_SIZE) return UPLOAD_RESULT_NOT_SENT;
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) code = code << 8 | static_cast<uint8_t>(body[i]);
  switch (code) {
    case 400:
      return UPLOAD_RESULT_ACCEPTED;
    case 404:
    case 420:
    case 430:
    case 434:
    case 440:
      return UPLOAD_RESULT_REFUSED;
    default:
      return UPLOAD_RESULT_NOT_SENT;
  }
}

void CheckUpload(const std::string& reply) {
  QueueSlot slot{};
  slot.state = DONE;
  slot.finishedNormally = 1;
  WorkHeaderSet32(&slot, WORK_HEADER_CORE_NUMBER, 0x1F);
  WorkHeaderSet32(&slot, WORK_HEADER_RESULT_ADDRESS, 0x7F000001);
  WorkHeaderSet32(&slot, WORK_HEADER_RESULT_PORT, peer->port());
  WorkQueue queue{};
  const int result = UploadResults(&slot, kResultsPath, &queue);
  FUZZ_CHECK(result == UPLOAD_RESULT_ACCEPTED || result == UPLOAD_RESULT_REFUSED ||
             result == UPLOAD_RESULT_NOT_SENT);
  std::string body;
  if (peer->Finish() == 1 && SimpleBody(reply, &body)) {
    if (body.compare(0, 2, "\r\n") == 0) body.erase(0, 2);
    FUZZ_CHECK(result == ExpectedUploadResult(body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterScratchFolder();
  fuzz::SilenceStandardOutput();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  // Every message is formatted from what the replies held.
  LogVerbosity = 9;
  LogConsoleEcho(true);
  peer = new fuzz::LoopbackPeer();
  const std::string server = "127.0.0.1:" + std::to_string(peer->port());
  ConfigLoad(&SettingsFile, nullptr);
  ConfigSet(&SettingsFile, "servers", "assign1", server.c_str());
  ConfigSet(&SettingsFile, "servers", "assign2", server.c_str());
  ConfigSet(&SettingsFile, "settings", "username", "fuzz");
  ConfigSet(&SettingsFile, "settings", "team", "0");
  if (!std::filesystem::exists("work")) std::filesystem::create_directory("work");
  static constexpr uint8_t kResults[] = "results of a finished unit";
  fuzz::WriteWholeFile(kResultsPath, kResults, sizeof kResults);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Settings.useSystemSettings = (data[0] & 4) != 0;
  const std::vector<std::string> replies =
      SplitReplies(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  peer->Script(replies);
  switch (data[0] & 3) {
    case 0:
      CheckAssignment();
      break;
    case 1:
      CheckUserId();
      break;
    case 2:
      CheckWork(replies);
      break;
    default:
      CheckUpload(replies[0]);
      break;
  }
  peer->Finish();
  return 0;
}
