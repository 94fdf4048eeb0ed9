// Opening a record: URL and port rules, the proxy choice, and the Basic
// credential lines, whose Base64 is checked against OpenSSL's encoder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "netlib/http.h"

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;

std::string OpenSslBase64(const std::string& text) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a
  // terminating zero, hence the +1. Resizing to its returned length drops that zero. For "a:" the
  // buffer is 4 * ((2 + 2) / 3) + 1 = 5 bytes, and the result "YTo=" has 4 characters. It writes
  // one unbroken line, so the expected credential lines contain no line breaks.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

int OpenDirect(RkHTTP* record, const char* url) {
  // Zero proxy address and port mean no proxy, so the host must resolve.
  return RkHTTPOpen(record, url, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// The host keeps any ":port" text as written and loses the path. The port is read as decimal, so
// ":0080" gives 80, and without a colon the port is 80.
TEST(HttpOpen, AcceptsUrlsAndReadsThePort) {
  const struct {
    const char* url;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"http://127.0.0.1/", "127.0.0.1", 80},
      {"http://127.0.0.1", "127.0.0.1", 80},
      {"HTTP://127.0.0.1:8080/ignored/path", "127.0.0.1:8080", 8080},
      {"hTtP://localhost:65535", "localhost:65535", 65535},
      {"http://127.0.0.1:0080/", "127.0.0.1:0080", 80},
      {"http://127.0.0.1:1", "127.0.0.1:1", 1},
  };
  for (const auto& c : cases) {
    RkHTTP record{};
    ASSERT_EQ(OpenDirect(&record, c.url), 0) << c.url;
    EXPECT_STREQ(record.host, c.host) << c.url;
    EXPECT_EQ(record.port, c.port) << c.url;
    // Without a proxy the host, minus its colon and port, is resolved, and both spellings here
    // must give loopback.
    EXPECT_EQ(record.serverAddress, LOOPBACK) << c.url;
    EXPECT_EQ(record.proxyAddress, 0u) << c.url;
    EXPECT_EQ(record.state, RK_HTTP_OPENED) << c.url;
    EXPECT_EQ(record.bodyMode, RK_HTTP_LENGTH) << c.url;
    EXPECT_EQ(record.proxyAuthorization, nullptr) << c.url;
    EXPECT_EQ(RkHTTPClose(&record), 0);
  }
}

TEST(HttpOpen, RefusesBadUrls) {
  // A 288-byte host is refused, while the proxy test below accepts a 287-byte one, which places
  // the host limit between the two.
  const std::string hostOf288 = "http://" + std::string(288, 'h') + "/";
  const char* cases[] = {
      "http://a",                       // shorter than 9 characters
      "ftp://127.0.0.1/",               // another scheme
      "http:/127.0.0.1/x",              // one slash
      "httpx://127.0.0.1/",             // no colon after the scheme
      "http://127.0.0.1:65536/",        // port out of range
      "http://127.0.0.1:/",             // colon without a number
      "http://127.0.0.1:port/",         // colon without a number
      "http://127.0.0.1:99999999999/",  // beyond 32 bits
      "http://no-such-host.invalid/",   // does not resolve
      "http:///no/host",                // empty host
      "http://127.0.0.1 /",             // a blank in the host
      "http://127.0.0.1\r\nX: y/",      // a line break in the host
      "http://127.0.\t0.1/",            // a control character in the host
      hostOf288.c_str(),
  };
  for (const char* url : cases) {
    RkHTTP record{};
    EXPECT_EQ(OpenDirect(&record, url), RK_HTTP_BAD_URL) << url;
    // A failed open closes the record again, leaving it unopened so another open is allowed.
    EXPECT_EQ(record.state, RK_HTTP_UNOPENED) << url;
  }
}

TEST(HttpOpen, ThroughAProxyTheHostIsNotResolved) {
  const std::string longest = "http://" + std::string(282, 'h') + ":8080/";
  for (const std::string& url :
       {std::string("http://no-such-host.invalid:81/"), longest}) {
    RkHTTP record{};
    ASSERT_EQ(RkHTTPOpen(&record, url.c_str(), 0x0A000001, 3128, nullptr, nullptr,
                         nullptr, nullptr),
              0)
        << url;
    // With a proxy the name is never resolved, so even an unresolvable host opens and
    // serverAddress stays 0.
    EXPECT_EQ(record.serverAddress, 0u);
    EXPECT_EQ(record.proxyAddress, 0x0A000001u);
    EXPECT_EQ(record.proxyPort, 3128);
    EXPECT_EQ(std::strlen(record.host), url.size() - 8);
    RkHTTPClose(&record);
  }
  // A proxy address without a port is no proxy.
  RkHTTP record{};
  // With port 0 the loopback address is ignored, so the host is resolved and its failure gives
  // RK_HTTP_BAD_URL.
  EXPECT_EQ(RkHTTPOpen(&record, "http://no-such-host.invalid/", LOOPBACK, 0, nullptr,
                       nullptr, nullptr, nullptr),
            RK_HTTP_BAD_URL);
}

TEST(HttpOpen, RefusesMissingArgumentsAndASecondOpen) {
  RkHTTP record{};
  EXPECT_EQ(OpenDirect(nullptr, "http://127.0.0.1/"), RK_HTTP_ARGUMENT);
  EXPECT_EQ(OpenDirect(&record, nullptr), RK_HTTP_ARGUMENT);
  ASSERT_EQ(OpenDirect(&record, "http://127.0.0.1:81/"), 0);
  EXPECT_EQ(OpenDirect(&record, "http://127.0.0.1:82/"), RK_HTTP_WRONG_STATE);
  // The refused second open leaves the record as the first open made it, port 81 included.
  EXPECT_EQ(record.port, 81);
  EXPECT_EQ(RkHTTPClose(&record), 0);
  const RkHTTP zero{};
  // Closing zeroes the whole record, which is what lets the same record open again.
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
  EXPECT_EQ(OpenDirect(&record, "http://127.0.0.1:82/"),
            0);  // a closed record opens again
  EXPECT_EQ(record.port, 82);
  RkHTTPClose(&record);
  EXPECT_EQ(RkHTTPClose(nullptr), RK_HTTP_ARGUMENT);
}

TEST(HttpOpen, BuildsBasicCredentialLines) {
  const struct {
    const char* user;
    const char* password;
  } cases[] = {
      {"tvxproxy", "pr0xy-s3cret"},
      {"a", ""},
      {"", "b"},
      {"user:with:colons", "pass word\xE4"},
      {"a-rather-long-user-name-for-a-proxy-account",
       "with-a-long-password-too"},  // > 57 bytes
  };
  for (const auto& c : cases) {
    // The expected text is the Base64 of user, colon and password exactly, so empty halves, colons
    // in the user name and a non-ASCII byte must all pass through unchanged.
    const std::string encoded = OpenSslBase64(std::string(c.user) + ":" + c.password);
    RkHTTP record{};
    // With a proxy, the same pair serves as both proxy and server credentials, so both lines must
    // carry the same encoding.
    ASSERT_EQ(RkHTTPOpen(&record, "http://127.0.0.1/", LOOPBACK, 3128, c.user, c.password,
                         c.user, c.password),
              0);
    ASSERT_NE(record.proxyAuthorization, nullptr);
    ASSERT_NE(record.authorization, nullptr);
    EXPECT_EQ(std::string(record.proxyAuthorization),
              "Proxy-Authorization: Basic " + encoded + "\r\n");
    EXPECT_EQ(std::string(record.authorization),
              "Authorization: Basic " + encoded + "\r\n");
    RkHTTPClose(&record);
  }
}

TEST(HttpOpen, CredentialLinesNeedBothHalvesAndProxyOnesAProxy) {
  RkHTTP record{};
  // Each side lacks one half (a proxy user without a password, a server password without a user),
  // so neither line is built and the open still succeeds.
  ASSERT_EQ(RkHTTPOpen(&record, "http://127.0.0.1/", LOOPBACK, 3128, "user", nullptr,
                       nullptr, "password"),
            0);
  EXPECT_EQ(record.proxyAuthorization, nullptr);
  EXPECT_EQ(record.authorization, nullptr);
  RkHTTPClose(&record);
  // Without a proxy the proxy's credentials would go to the server: none.
  ASSERT_EQ(RkHTTPOpen(&record, "http://127.0.0.1/", 0, 0, "user", "secret", "u", "p"),
            0);
  EXPECT_EQ(record.proxyAuthorization, nullptr);
  ASSERT_NE(record.authorization, nullptr);
  RkHTTPClose(&record);
}

}  // namespace
