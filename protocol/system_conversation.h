// The mechanics of the system transport: one HTTP/1.0 request through
// libcurl (loaded on first use, protocol/curl_library.h), whose response body
// is then pulled in parts. Internal to protocol/.
//
// libcurl pushes body bytes into a callback; they wait in a pending buffer
// of SYSTEM_PENDING_CAPACITY bytes until the reader takes them. When the
// buffer has no room for a delivery the transfer is paused, so memory stays
// bounded however large the body. Proxies come from the usual environment
// variables (http_proxy, no_proxy, all_proxy), which libcurl reads itself.
// Every byte received and every body byte sent keeps to the client's caps
// and is counted by them (protocol/network_limits.h), as over the library
// transport; sending counts as progress against the stall limit.
#pragma once

#include <chrono>
#include <cstdint>

struct SystemConversation;

inline constexpr uint32_t SYSTEM_PENDING_CAPACITY = 65536;

// Where a failed open stopped; each has its own message.
enum class SystemOpenFailure {
  kNone,
  kSession,     // libcurl could not be set up
  kConnect,     // the URL could not be formed
  kRequest,     // the request could not be prepared
  kSend,        // the request was not sent or no response head came back
  kStatusRead,  // the status could not be obtained
};

// How long the transfer may wait: stallMs without progress, and never past
// deadline (time_point::max() for none).
struct SystemWaits {
  uint32_t stallMs;
  std::chrono::steady_clock::time_point deadline;
};

// Sends the request (verb "GET" without body, or "POST" with length body
// bytes, copied) to http://host:port<path> and waits for the final response
// head within waits. Returns the conversation (owned by the caller, ended
// with SystemConversationEnd) with *status set, or nothing with *failure
// saying where it stopped.
SystemConversation* SystemConversationBegin(const char* verb, const char* host,
                                            uint16_t port, const char* path,
                                            const void* body, uint32_t length,
                                            const SystemWaits& waits, int32_t* status,
                                            SystemOpenFailure* failure);

// Up to capacity body bytes into buffer; *delivered counts them, 0 at the end
// of the body. 0, or -1 when the transfer failed or ran out of waits.
int SystemConversationRead(SystemConversation* conversation, void* buffer,
                           uint32_t capacity, uint32_t* delivered,
                           const SystemWaits& waits);

// The body bytes not yet read when the response announced its length: 0
// with *left set, or -1 when it did not.
int SystemConversationBodyLeft(const SystemConversation* conversation, uint64_t* left);

// Ends the transfer and releases everything; a missing one is allowed.
void SystemConversationEnd(SystemConversation* conversation);
