#include "protocol/system_conversation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "protocol/curl_library.h"
#include "protocol/network_limits.h"
#include "runtime/memory.h"

struct SystemConversation {
  const CurlLibrary* curl;
  CURL* easy;
  CURLM* multi;
  curl_slist* headers;
  bool attached;  // easy is part of multi
  uint8_t* pending;
  uint32_t pendingStart;  // first byte not yet taken
  uint32_t pendingEnd;
  uint8_t* body;  // the request body, copied: the caller may reuse its own
  uint32_t bodyLength;
  uint32_t bodySent;
  uint32_t window;  // under a download cap: the receive buffer granted
  bool windowDue;   // the window is still to be charged to the cap
  uint64_t progress;   // bytes sent and received; tells a stall apart
  uint64_t bodyTaken;  // body bytes handed to the reader
  bool headDone;       // the final response head has arrived
  bool finished;
  bool paused;
  CURLcode result;  // of the finished transfer
};

namespace {

using Clock = std::chrono::steady_clock;

// Counts and paces length bytes received under the download cap; the
// receive buffer, which the server may fill before anything is read, is
// charged with the first of them.
void PaceReceived(SystemConversation* c, size_t length) {
  const uint64_t window = c->windowDue ? c->window : 0;
  c->windowDue = false;
  RkRateCapSpend(&DownloadCap, length, window);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<SystemConversation*>(user);
  const size_t length = size * count;
  c->progress += length;
  PaceReceived(c, length);
  const bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') ||
                     (length == 1 && data[0] == '\n');
  long code = 0;
  // An interim 1xx head is followed by the final one.
  if (blank &&
      c->curl->curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
      (code < 100 || code >= 200)) {
    c->headDone = true;
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<SystemConversation*>(user);
  const size_t length = size * count;
  c->headDone = true;
  if (c->pendingStart == c->pendingEnd) c->pendingStart = c->pendingEnd = 0;
  if (length > SYSTEM_PENDING_CAPACITY - c->pendingEnd && c->pendingStart > 0) {
    std::memmove(c->pending, c->pending + c->pendingStart,
                 c->pendingEnd - c->pendingStart);
    c->pendingEnd -= c->pendingStart;
    c->pendingStart = 0;
  }
  // Under a download cap the reader takes each delivery before the next is
  // received, so that it sees the bytes as they come and its deadline counts
  // them; otherwise libcurl would fill the buffer at the cap's pace first.
  const bool capped = DownloadCap.rate.load(std::memory_order_relaxed) != 0;
  if (length > SYSTEM_PENDING_CAPACITY - c->pendingEnd ||
      (capped && c->pendingEnd > c->pendingStart)) {
    // A delivery larger than the whole buffer could never be taken.
    if (c->pendingEnd == 0) return 0;
    c->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::memcpy(c->pending + c->pendingEnd, data, length);
  c->pendingEnd += static_cast<uint32_t>(length);
  c->progress += length;
  PaceReceived(c, length);
  return length;
}

// Hands libcurl the next part of the body, at most a portion of the upload
// cap, once the cap allows it; 0 at the end.
size_t OnSend(char* buffer, size_t size, size_t count, void* user) {
  auto* c = static_cast<SystemConversation*>(user);
  const size_t room = std::min<size_t>(size * count, c->bodyLength - c->bodySent);
  const uint32_t portion = RkRateCapPortion(&UploadCap, static_cast<uint32_t>(room));
  std::memcpy(buffer, c->body + c->bodySent, portion);
  c->bodySent += portion;
  c->progress += portion;
  RkRateCapSpend(&UploadCap, portion, 0);
  return portion;
}

// Under a download cap, the connection's receive buffer as the cap asks
// (netlib/rate_cap.h), set before it connects.
int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* c = static_cast<SystemConversation*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  if (RkRateCapLimitBuffer(&DownloadCap, fd, &c->window) != 0) return CURL_SOCKOPT_ERROR;
  c->windowDue = c->window != 0;
  return CURL_SOCKOPT_OK;
}

void CollectFinish(SystemConversation* c) {
  int left = 0;
  while (CURLMsg* message = c->curl->curl_multi_info_read(c->multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == c->easy) {
      c->finished = true;
      c->result = message->data.result;
    }
  }
}

// Runs the transfer until stop(c) holds or it ends. -1 when waits.stallMs
// pass without a byte arriving, waits.deadline passes, or libcurl fails.
template <typename Stop>
int Drive(SystemConversation* c, const SystemWaits& waits, Stop stop) {
  auto lastProgress = Clock::now();
  uint64_t seen = c->progress;
  while (!stop(c) && !c->finished) {
    int running = 0;
    if (c->curl->curl_multi_perform(c->multi, &running) != CURLM_OK) return -1;
    CollectFinish(c);
    if (stop(c) || c->finished) break;
    const auto now = Clock::now();
    if (c->progress != seen) {
      seen = c->progress;
      lastProgress = now;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress).count();
    if (waited >= waits.stallMs || now >= waits.deadline) return -1;
    const auto untilDeadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(waits.deadline - now)
            .count();
    const int64_t wait = std::min<int64_t>(waits.stallMs - waited, untilDeadline + 1);
    if (c->curl->curl_multi_poll(c->multi, nullptr, 0, static_cast<int>(wait), nullptr) !=
        CURLM_OK) {
      return -1;
    }
  }
  return 0;
}

// Under a download cap libcurl receives at most a portion at a time, within
// the sizes it accepts.
long ReceiveSize() {
  constexpr uint32_t kLeast = 1024;
  const uint32_t portion = RkRateCapPortion(&DownloadCap, CURL_MAX_WRITE_SIZE);
  return static_cast<long>(std::max(portion, kLeast));
}

bool Configure(SystemConversation* c, const char* url, const char* verb) {
  CURL* e = c->easy;
  bool ok = c->curl->curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0) ==
                CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_USERAGENT, "Tarvex/4.00") == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headers) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_HEADERDATA, c) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_WRITEDATA, c) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocket) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, c) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_BUFFERSIZE, ReceiveSize()) == CURLE_OK &&
            c->curl->curl_easy_setopt(e, CURLOPT_URL, url) == CURLE_OK;
  if (!ok) return false;
  if (std::strcmp(verb, "GET") == 0) {
    return c->curl->curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  return c->curl->curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
         c->curl->curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(c->bodyLength)) == CURLE_OK &&
         c->curl->curl_easy_setopt(e, CURLOPT_READFUNCTION, OnSend) == CURLE_OK &&
         c->curl->curl_easy_setopt(e, CURLOPT_READDATA, c) == CURLE_OK;
}

// The request's own headers: no cache, and none of the content type and
// accepted types libcurl would otherwise add.
curl_slist* RequestHeaders(const SystemConversation* c) {
  curl_slist* list = nullptr;
  for (const char* line : {"Pragma: no-cache", "Content-Type:", "Accept:"}) {
    curl_slist* longer = c->curl->curl_slist_append(list, line);
    if (longer == nullptr) {
      c->curl->curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

SystemConversation* Fail(SystemConversation* c, SystemOpenFailure reason,
                         SystemOpenFailure* failure) {
  *failure = reason;
  SystemConversationEnd(c);
  return nullptr;
}

}  // namespace

SystemConversation* SystemConversationBegin(const char* verb, const char* host,
                                            uint16_t port, const char* path,
                                            const void* body, uint32_t length,
                                            const SystemWaits& waits, int32_t* status,
                                            SystemOpenFailure* failure) {
  *status = 0;
  *failure = SystemOpenFailure::kNone;
  const CurlLibrary* curl = CurlLibraryGet();
  if (curl == nullptr) return Fail(nullptr, SystemOpenFailure::kSession, failure);
  auto* c =
      static_cast<SystemConversation*>(MemAlloc(sizeof(SystemConversation), MEM_NORMAL));
  if (c == nullptr) return Fail(nullptr, SystemOpenFailure::kSession, failure);
  c->curl = curl;
  c->pending = static_cast<uint8_t*>(MemAlloc(SYSTEM_PENDING_CAPACITY, MEM_NORMAL));
  // One byte at least, so that an empty body still has a block to own.
  c->body = static_cast<uint8_t*>(MemAlloc(length > 0 ? length : 1, MEM_NORMAL));
  c->easy = c->curl->curl_easy_init();
  c->multi = c->curl->curl_multi_init();
  if (c->pending == nullptr || c->body == nullptr || c->easy == nullptr ||
      c->multi == nullptr) {
    return Fail(c, SystemOpenFailure::kSession, failure);
  }
  if (length > 0) std::memcpy(c->body, body, length);
  c->bodyLength = length;
  char url[512];
  const int formed =
      std::snprintf(url, sizeof url, "http://%s:%u%s", host, unsigned{port}, path);
  if (formed < 0 || static_cast<size_t>(formed) >= sizeof url) {
    return Fail(c, SystemOpenFailure::kConnect, failure);
  }
  c->headers = RequestHeaders(c);
  if (c->headers == nullptr || !Configure(c, url, verb)) {
    return Fail(c, SystemOpenFailure::kRequest, failure);
  }
  if (c->curl->curl_multi_add_handle(c->multi, c->easy) != CURLM_OK) {
    return Fail(c, SystemOpenFailure::kRequest, failure);
  }
  c->attached = true;
  if (Drive(c, waits, [](const SystemConversation* s) { return s->headDone; }) != 0 ||
      (c->finished && c->result != CURLE_OK)) {
    return Fail(c, SystemOpenFailure::kSend, failure);
  }
  long code = 0;
  if (c->curl->curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
      code <= 0) {
    return Fail(c, SystemOpenFailure::kStatusRead, failure);
  }
  *status = static_cast<int32_t>(code);
  return c;
}

int SystemConversationRead(SystemConversation* c, void* buffer, uint32_t capacity,
                           uint32_t* delivered, const SystemWaits& waits) {
  *delivered = 0;
  if (capacity == 0) return 0;
  if (c->pendingStart == c->pendingEnd) {
    if (c->paused) {
      c->paused = false;
      c->curl->curl_easy_pause(c->easy, CURLPAUSE_CONT);
    }
    const auto somethingWaits = [](const SystemConversation* s) {
      return s->pendingStart != s->pendingEnd;
    };
    if (Drive(c, waits, somethingWaits) != 0) return -1;
    if (c->pendingStart == c->pendingEnd) return c->result == CURLE_OK ? 0 : -1;
  }
  const uint32_t waiting = c->pendingEnd - c->pendingStart;
  const uint32_t taken = waiting < capacity ? waiting : capacity;
  std::memcpy(buffer, c->pending + c->pendingStart, taken);
  c->pendingStart += taken;
  c->bodyTaken += taken;
  *delivered = taken;
  return 0;
}

int SystemConversationBodyLeft(const SystemConversation* c, uint64_t* left) {
  curl_off_t length = -1;
  if (c->curl->curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
          CURLE_OK ||
      length < 0) {
    return -1;
  }
  const auto announced = static_cast<uint64_t>(length);
  *left = announced > c->bodyTaken ? announced - c->bodyTaken : 0;
  return 0;
}

void SystemConversationEnd(SystemConversation* c) {
  if (c == nullptr) return;
  if (c->attached) c->curl->curl_multi_remove_handle(c->multi, c->easy);
  if (c->easy != nullptr) c->curl->curl_easy_cleanup(c->easy);
  if (c->multi != nullptr) c->curl->curl_multi_cleanup(c->multi);
  c->curl->curl_slist_free_all(c->headers);
  MemFree(c->pending);
  MemFree(c->body);
  MemFree(c);
}
