/*
 * Tests the head reader and writer against exact bytes. RequestHeadEnd is checked on whole inputs
 * and on every way the input can be split between two reads. ParseRequestHead is checked both on
 * heads that must be accepted, with their parsed fields, and on heads that must be refused, with
 * the status each must get.
 */
#include "serverwire/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The largestBody given to every parse, so a Content-Length of 1000 passes and 1001 gets 413.
constexpr uint64_t kLargest = 1000;

TEST(HttpHeadTest, TheEndIsFoundWhereverTheBytesAreSplit) {
  struct Case {
    std::string bytes;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\nbody", 18},
      {"GET / HTTP/1.0\n\nbody", 16},
      {"POST / HTTP/1.1\r\nA: b\r\n\r\n", 25},
      {"POST / HTTP/1.1\r\nA: b\r\n", std::string::npos},
      {"GET / HTTP/1.0\r\n\r", std::string::npos},
      {"\r\n\r", std::string::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestHeadEnd(c.bytes, 0), c.end) << c.bytes;
    // As the loop searches: each time more arrived, from where it stopped.
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      // The front end's pattern: search what has arrived, then resume from where that search
      // stopped. For the first case split at 17, the prefix ends before the final LF, so no end is
      // found; the resumed search from 17 starts back at 15 and finds LF CR LF there, giving 18.
      size_t end = RequestHeadEnd(c.bytes.substr(0, split), 0);
      if (end == std::string::npos) end = RequestHeadEnd(c.bytes, split);
      EXPECT_EQ(end, c.end) << c.bytes << " split at " << split;
    }
  }
}

// The absolute form keeps its scheme and host in path, since ParseRequestHead strips neither. In
// the percent case, %2F and %2e decode, %zz is not hex, the trailing %4 lacks a second digit, and
// everything from '?' on is dropped undecoded.
TEST(HttpHeadTest, HeadsAsTheClientsSendThemAreRead) {
  struct Case {
    std::string head;
    std::string method, target, path;
    uint64_t length;
  } cases[] = {
      // The client's own transport: the absolute form, keep-alive asked.
      {"POST http://10.0.0.1:8080/ HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
       "Connection: Keep-Alive\r\nContent-Length: 432\r\n\r\n",
       "POST", "http://10.0.0.1:8080/", "http://10.0.0.1:8080/", 432},
      // The system transport: HTTP/1.0, the origin form.
      {"POST / HTTP/1.0\r\nHost: 10.0.0.1:8080\r\nUser-Agent: Tarvex/4.00\r\n"
       "Pragma: no-cache\r\ncontent-length:   512  \r\n\r\n",
       "POST", "/", "/", 512},
      {"GET http://h:80/cores/Core_d1.tvx HTTP/1.1\r\nHost: h:80\r\n\r\n", "GET",
       "http://h:80/cores/Core_d1.tvx", "http://h:80/cores/Core_d1.tvx", 0},
      {"GET /cores/a%2Fb%2e%zz%4?x=%41 HTTP/1.0\n\n", "GET", "/cores/a%2Fb%2e%zz%4?x=%41",
       "/cores/a/b.%zz%4", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", "POST", "/",
       "/", 7},
      {"POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "POST", "/", "/", 1000},
  };
  for (const Case& c : cases) {
    RequestHead head;
    ASSERT_EQ(ParseRequestHead(c.head, kLargest, &head), 0) << c.head;
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.contentLength, c.length) << c.head;
  }
}

// "GET  HTTP/1.1" leaves an empty target between its two spaces. "GET / x" puts a space inside the
// target. Transfer-Encoding is refused whatever its value, even beside a valid length. The
// 23-digit length gets 413 rather than 400, because any length over 18 digits counts as too large.
TEST(HttpHeadTest, FaultyHeadsGetTheirStatus) {
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET  HTTP/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / x HTTP/1.1\r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1x\r\n\r\n", 400},
      {"GET / FTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 3\r\n\r\n",
       411},
      {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(c.head, kLargest, &head), c.status) << c.head;
  }
}

// An empty content type leaves out its header line altogether.
TEST(HttpHeadTest, ReplyHeadsKeepTheLinesClientsRead) {
  EXPECT_EQ(ReplyHead(200, 8, "application/octet-stream"),
            "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n"
            "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReplyHead(503, 0, ""),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
