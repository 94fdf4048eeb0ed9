// A small HTTP/1.1 client over the sockets of socket.h.
//
// An RkHTTP is a plain record owned by the caller and zero-filled before
// RkHTTPOpen; a zero-filled record is unopened. It holds no pointers into
// itself, so it may be copied whole (memcpy) to hand an open connection to a
// later reader; the copy then owns the connection, the two authorization
// lines and the head buffer, and only one of the two may be used and closed.
// RkHTTPClose releases everything and zero-fills the record again.
//
// Calling order: RkHTTPOpen; any number of rounds of RkHTTPGet or RkHTTPPost
// followed by RkHTTPRead until it delivers 0 bytes or fewer than asked; then
// RkHTTPClose. No connection is made before the first request. A response
// from an HTTP/1.1 server keeps the connection for the next request once its
// body has been read to the end; every other response ends it.
//
// The request line always carries the absolute URI, with or without a proxy.
// Bodies may be delimited by "Content-Length: ", by "Transfer-Encoding:
// chunked" (without trailers) or by the end of the connection; a response
// that does not start with a status line is taken whole as the body of a
// status 200. Response heads longer than RK_HTTP_MAX_HEAD fail as a lost
// connection would. Nothing here prints or logs.
//
// To cap a record's transfers, set socket.receiveCap and socket.sendCap
// (netlib/socket.h) after RkHTTPOpen, which zero-fills the record; every
// connection the record makes keeps to them.
#pragma once

#include <cstdint>

#include "integrity/buffer.h"
#include "netlib/socket.h"

inline constexpr int RK_HTTP_BAD_URL = -1;    // RkHTTPOpen: bad URL or port, unknown host
inline constexpr int RK_HTTP_EXCHANGE = -2;   // connect or send failed, head lost
inline constexpr int RK_HTTP_NO_MEMORY = -3;  // out of memory, encoding failed
inline constexpr int RK_HTTP_ARGUMENT = -4;   // missing or unusable argument
inline constexpr int RK_HTTP_WRONG_STATE = -6;  // not opened, opened twice, body pending

// Values of RkHTTP::state.
inline constexpr int32_t RK_HTTP_UNOPENED = 0;
inline constexpr int32_t RK_HTTP_OPENED = 1;  // no connection
inline constexpr int32_t RK_HTTP_IDLE = 2;    // connected, ready for a request
inline constexpr int32_t RK_HTTP_BODY = 3;    // a head was read, its body is pending

// Values of RkHTTP::bodyMode.
inline constexpr int32_t RK_HTTP_RAW = 0;       // no status line: everything is body
inline constexpr int32_t RK_HTTP_LENGTH = 1;    // "Content-Length: "
inline constexpr int32_t RK_HTTP_CHUNKED = 2;   // "Transfer-Encoding: chunked"
inline constexpr int32_t RK_HTTP_TO_CLOSE = 3;  // until the server closes

// The host part of a URL, colon and port included, and its zero.
inline constexpr uint32_t RK_HTTP_HOST_SIZE = 288;
// Longest response head accepted.
inline constexpr uint32_t RK_HTTP_MAX_HEAD = 65536;
// Bytes of a connection received ahead of their use: heads and chunk-size
// lines are taken from what has arrived, a portion at a time, never byte by
// byte from the system.
inline constexpr uint32_t RK_HTTP_INBOX_SIZE = 512;

struct RkHTTP {
  RkSocket socket;
  char host[RK_HTTP_HOST_SIZE];
  int32_t state;
  int32_t bodyMode;
  int32_t keepAlive;       // 1: the connection may carry the next request
  int32_t status;          // of the last response
  uint32_t remaining;      // body bytes to come (length mode) or left in this chunk
  uint32_t serverAddress;  // host order; 0 when a proxy is used
  uint32_t proxyAddress;   // host order; 0 when none
  uint16_t port;           // from the URL, 80 when it names none
  uint16_t proxyPort;
  char* proxyAuthorization;  // owned: "Proxy-Authorization: Basic ...\r\n" or none
  char* authorization;       // owned: "Authorization: Basic ...\r\n" or none
  RkBuffer head;             // the last response head as read, then a zero byte
  int32_t headValid;         // 1 once head is initialised
  // Received from the connection and not yet used: inbox[inboxStart,
  // inboxEnd). Bytes behind a head are the start of its body.
  uint8_t inbox[RK_HTTP_INBOX_SIZE];
  uint32_t inboxStart;
  uint32_t inboxEnd;
  // 0, or the moment after which no receive of this record waits any more,
  // in milliseconds of the steady clock (CLOCK_MONOTONIC): every wait for a
  // head, a chunk-size line or body bytes is cut to what is left of it, so
  // that a server that trickles cannot stretch a call without end. Set by
  // the caller, also between reads.
  uint64_t deadlineMs;
};

// Opens record for "http://host[:port][/...]" (the scheme in either case; the
// path is ignored: each request names its own). The host may not hold
// control characters or blanks. With a proxy address and port the host is
// not resolved here (the proxy does that); otherwise it must resolve to an
// address. Proxy credentials, given both, become a Proxy-Authorization line
// that is sent only through a proxy; server credentials, given both, an
// Authorization line. 0; RK_HTTP_ARGUMENT missing record or URL;
// RK_HTTP_WRONG_STATE record already open; RK_HTTP_BAD_URL; RK_HTTP_NO_MEMORY.
// On failure the record is left unopened.
int RkHTTPOpen(RkHTTP* record, const char* url, uint32_t proxyAddress, uint16_t proxyPort,
               const char* proxyUser, const char* proxyPassword, const char* user,
               const char* password);

// Sends "GET http://<host><path> HTTP/1.1" and reads the response head within
// timeoutMs per receive. path is written as given (it should start with "/")
// and may not hold control characters or blanks. *status receives the status
// code (200 for a response without a status line), 0 on failure. 0;
// RK_HTTP_EXCHANGE connect or send failed, the head was lost or too long;
// RK_HTTP_NO_MEMORY; RK_HTTP_ARGUMENT; RK_HTTP_WRONG_STATE record not opened,
// or the previous body on a kept connection not read to its end.
int RkHTTPGet(RkHTTP* record, int32_t* status, const char* path, uint32_t timeoutMs);

// As RkHTTPGet with "POST" and length body bytes after the head (body may be
// missing when length is 0).
int RkHTTPPost(RkHTTP* record, int32_t* status, const char* path, const void* body,
               uint32_t length, uint32_t timeoutMs);

// Delivers up to capacity body bytes into destination; *delivered counts
// them. 0 whenever a body is pending, else RK_HTTP_WRONG_STATE (or
// RK_HTTP_ARGUMENT for a missing pointer). The end of
// the body, a time-out and a lost connection all show as a short delivery;
// state then tells them apart: RK_HTTP_IDLE the body is complete and the
// connection reusable, RK_HTTP_OPENED the connection is closed, RK_HTTP_BODY
// more may follow. A length-delimited body returns to RK_HTTP_IDLE on the
// call that finds nothing left.
int RkHTTPRead(void* destination, uint32_t* delivered, RkHTTP* record, uint32_t capacity,
               uint32_t timeoutMs);

// Closes the connection, releases what the record owns and zero-fills it. 0,
// or RK_HTTP_ARGUMENT for a missing record.
int RkHTTPClose(RkHTTP* record);
