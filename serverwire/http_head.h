// Request heads read and reply heads written by the event front end
// (serverwire/http_front.h): HTTP/1.0 and 1.1, one request a connection,
// bodies framed by Content-Length alone.
//
// A head is everything up to and including the first empty line; lines may
// end in CR LF or in LF alone. Nothing here keeps state or allocates beyond
// its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/packets.h"

// The longest request head read: the client's own bound for a reply head.
inline constexpr size_t kLongestRequestHead = 65536;

// The largest body taken: room for the largest upload, with slack for a
// client that sends a little more than it should, which is a fault to log,
// not to refuse unread.
inline constexpr uint64_t kLargestRequestBody = SERVER_HEADER_SIZE + PAYLOAD_MAX + 65536;

struct RequestHead {
  std::string method;      // as sent, e.g. "POST"
  std::string target;      // as sent: "/x" or "http://host:port/x"
  std::string path;        // target up to any '?', with %XX decoded
  uint64_t contentLength;  // 0 when the head names none
};

// Where the head in bytes ends (the offset just past its empty line), or
// npos while it is incomplete. from: bytes before it were searched already
// (a resumed search starts a little earlier, so a line end split between
// two reads is found).
size_t RequestHeadEnd(std::string_view bytes, size_t from);

// Reads head (up to its end as found above) into *out. 0 when it is a
// request to answer; else the HTTP status to refuse it with: 400 for a
// malformed line or conflicting lengths, 411 for a body framed any other
// way than by Content-Length, 413 for a length above largestBody, 505 for a
// version other than 1.0 and 1.1. *out is cleared first.
int ParseRequestHead(std::string_view head, uint64_t largestBody, RequestHead* out);

// The head of a reply of length body bytes: the status line, the length, the
// content type when one is given, and "Connection: close" (every
// connection carries one request).
std::string ReplyHead(int status, uint64_t length, std::string_view contentType);
