// Test support for the protocol and result-return tests: a scratch
// folder with fresh settings, the log's console output captured, a
// loopback HTTP peer that answers packets with scripted replies and keeps
// what it received, and big-endian field access written independently of
// the runtime's byte-order functions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "facts/settings.h"
#include "netlib/test_peers.h"
#include "output/log.h"
#include "output/log_test_support.h"
#include "runtime/config.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace ptest {

inline uint64_t GetBE(const std::string& bytes, size_t offset, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
  }
  return value;
}

inline void PutBE(std::string* bytes, size_t offset, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    bytes->at(offset + size - 1 - i) = static_cast<char>(value >> (8 * i));
  }
}

inline void PutLE(std::string* bytes, size_t offset, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i)
    bytes->at(offset + i) = static_cast<char>(value >> (8 * i));
}

// The zero-terminated text in a fixed field.
inline std::string TextField(const std::string& bytes, size_t offset, size_t size) {
  const std::string field = bytes.substr(offset, size);
  return field.substr(0, field.find('\0'));
}

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// What the log printed while body ran, time stamps removed.
inline std::string CaptureLog(const std::function<void()>& body) {
  return log_test::WithoutStamps(log_test::CaptureLog(body));
}

// Each test runs in a scratch folder of its own (the unit files and
// "client.cfg" are relative to it), with default settings, an empty
// settings file, no proxy in the environment and the log at verbosity 9.
class ScratchTest : public testsupport::ScratchFolderTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("work");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    ResetSettings();
    LogVerbosity = 9;
  }
  void TearDown() override {
    ResetSettings();
    LogVerbosity = 3;
  }

  static void ResetSettings() {
    ConfigFree(&SettingsFile);
    ConfigLoad(&SettingsFile, nullptr);
    Settings.askBeforeConnecting = false;
    Settings.connectionPermitted = true;
    Settings.clientType = CLIENT_TYPE_ANY;
    Settings.batchMode = false;
    Settings.useSystemSettings = false;
    Settings.proxyAddress = 0;
    Settings.proxyPort = 0;
    Settings.proxyUserName[0] = '\0';
    Settings.proxyPassword[0] = '\0';
    Settings.userId = 0;
    Settings.machineId = 1;
    Settings.unitsCompleted = 0;
  }
};

// One HTTP request as the peer read it.
struct Request {
  std::string head;
  std::string body;
};

// Reads a head and the Content-Length body that follows it.
inline Request ReadHttpRequest(int fd) {
  Request request;
  request.head = testpeers::ReadUntil(fd, "\r\n\r\n");
  std::smatch length;
  if (std::regex_search(request.head, length,
                        std::regex(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))"))) {
    request.body = testpeers::ReadExactly(fd, std::stoul(length[1].str()));
  }
  return request;
}

// A response carrying body, optionally with text in front of it (such as
// the CR LF some servers send), whose length the head counts.
inline std::string HttpResponse(const std::string& body, int status = 200,
                                const std::string& prefix = "") {
  return "HTTP/1.0 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(prefix.size() + body.size()) +
         "\r\n\r\n" + prefix + body;
}

// A loopback HTTP server whose answer to each request comes from a
// responder (the connection's index and the request). An empty answer
// closes the connection without a response. The requests it received are
// kept in order.
class PacketServer {
 public:
  using Responder = std::function<std::string(int index, const Request& request)>;

  explicit PacketServer(Responder responder)
      : responder_(std::move(responder)), peer_([this](int fd, int index) {
          const Request request = ReadHttpRequest(fd);
          {
            const std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
          }
          const std::string answer = responder_(index, request);
          if (!answer.empty()) testpeers::SendAll(fd, answer);
        }) {}

  uint16_t port() const { return peer_.port(); }
  void Stop() { peer_.Stop(); }
  // The requests received; read them after Stop.
  const std::vector<Request>& requests() const { return requests_; }

 private:
  Responder responder_;
  std::mutex lock_;
  std::vector<Request> requests_;
  testpeers::ScriptedPeer peer_;
};

// --- Replies of a project server, laid out from the description of the
// packets, independently of the client's own layout header. ---

// The genuine challenge answer, with the constants the servers share.
inline uint32_t GenuineAnswer(uint32_t challenge) {
  return static_cast<uint32_t>((uint64_t{challenge} + 0x1B873593u) & 0xFFFFFFFFu) ^
         0x5BD1E995u;
}

// A genuine assignment reply to request that names workServer.
inline std::string AssignmentReplyTo(const Request& request, uint32_t workServer) {
  std::string bytes(272, '\0');
  PutBE(&bytes, 0, workServer, 4);
  bytes.replace(4, 19, "cores.example/dir/x");
  bytes[131] = 0x10;
  PutBE(&bytes, 260, GenuineAnswer(static_cast<uint32_t>(GetBE(request.body, 204, 4))),
        4);
  PutBE(&bytes, 264, 0x11111111, 4);
  PutBE(&bytes, 268, 0x22222222, 4);
  return HttpResponse(bytes);
}

inline std::string Pattern(size_t count, int seed = 3) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 253);
  return bytes;
}

// What a work server answers to a work request.
struct WorkAnswer {
  uint32_t type = 200;
  uint32_t coreNumber = 0x7A;
  uint32_t payloadSize = 1000;
  uint32_t resultAddress = 0x0A000003;
  uint32_t resultPort = 8123;
  int32_t deadline = 259200;
  std::string coreName = "Lennard-Jones";
  std::string payload = Pattern(1000);
  std::string prefix;                // in front of the body
  uint32_t workServer = 0x7F000001;  // in the assignment reply
};

inline std::string WorkReply(const WorkAnswer& a) {
  std::string header(512, '\0');
  PutBE(&header, 0, a.type, 4);
  PutBE(&header, 4, a.coreNumber, 4);
  PutBE(&header, 8, 0x01020304, 4);
  PutBE(&header, 12, a.payloadSize, 4);
  PutLE(&header, 88, a.resultAddress, 4);
  PutLE(&header, 92, a.resultPort, 4);
  header.replace(96, a.coreName.size(), a.coreName);
  PutBE(&header, 320, static_cast<uint32_t>(a.deadline), 4);
  header[400] = '\x5A';  // not interpreted, kept
  return HttpResponse(header + a.payload, 200, a.prefix);
}

// The answer of a project server on one port to either an assignment
// request (type 10) or a work request.
inline std::string ProjectAnswer(const Request& request, const WorkAnswer& answer) {
  if (request.body.size() >= 4 && GetBE(request.body, 0, 4) == 10) {
    return AssignmentReplyTo(request, answer.workServer);
  }
  return WorkReply(answer);
}

inline std::string UploadReply(uint32_t code) {
  std::string bytes(512, '\0');
  PutBE(&bytes, 0, code, 4);
  return HttpResponse(bytes);
}

}  // namespace ptest
