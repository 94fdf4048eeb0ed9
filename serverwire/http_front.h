// The HTTP front end of a server on the open internet: every port of it in
// one event loop on a thread of its own, and the requests handed, once whole,
// to small pools of worker threads.
//
// Why an event loop rather than accepting into a bounded pool of threads: a
// thread reading a connection is held until that connection's deadline, so
// as many slow connections as the pool has threads would stop every honest
// request for a whole deadline, again and again. In the loop, a connection
// that sends its request a byte at a time, or nothing, costs a few hundred
// bytes and a descriptor, never a thread, so a thousand of them take nothing
// from honest requests. One loop serves every port: the per-address limit
// spans them, and the loop only moves bytes; what takes time runs in the
// lanes. The loop accepts, reads the head (at most
// kLongestRequestHead bytes, within headTimeout of the accept) and the body
// (Content-Length, at most largestBody, within bodyTimeout of the head's
// end), and only then queues the request to the lane its route names. A
// lane is a fixed pool of threads with a queue of its own, so requests that
// wait on something slow (a store's commit) hold up only their own lane.
// The reply is written without blocking, within writeTimeout; a file in a
// reply is sent from the file by sendfile, never read into memory.
//
// Each connection carries one request: the reply says "Connection: close"
// and the connection ends after it. A source address holds at most
// perAddress connections and the server at most total; one more is closed
// at once, unread. The bodies held in memory, read or in a worker, stay
// under bodyBudget bytes (by their announced lengths): a request that would
// pass it is answered 503, which a client retries later. Requests the front
// end refuses itself (a malformed head, a body too large or not framed by
// Content-Length) are answered with the status of http_head.h, and a reply
// given before the whole request was read lingers a moment, discarding what
// still comes: a socket closed with bytes unread resets the connection,
// which drops reply bytes not yet sent and, on some systems, those the
// client has received but not read.
//
// Every request answered here and every connection dropped is told to the
// log callback as one line (" name=value" pairs, values escaped as
// LogEscape does), from the loop's thread, with its kind: traffic, or a
// fault of the server itself. Lines that a stranger can cause at no cost (a
// dropped connection, an accept that failed) are bounded as log_throttle.h
// says. Not thread-safe: one thread calls Listen, Start and Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serverwire/http_head.h"

// What a log line tells: a request answered or a connection dropped, or a
// fault of the server (its store, its descriptors, a handler that threw).
enum class LogKind : uint8_t { Traffic, Fault };

struct FrontLimits {
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds bodyTimeout{120000};
  std::chrono::milliseconds writeTimeout{120000};
  uint32_t perAddress = 16;
  uint32_t total = 1024;
  uint64_t largestBody = kLargestRequestBody;
  uint64_t bodyBudget = 256ull << 20;
};

// A descriptor owned by whoever holds it; closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// One listening port of a front end.
class FrontPort {
 public:
  FrontPort(std::string name, int port, OwnedFd fd)
      : name_(std::move(name)), port_(port), fd_(std::move(fd)) {}
  const std::string& name() const { return name_; }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Stops listening and frees the port; the number stays readable.
  void CloseSocket() { fd_ = OwnedFd(); }

 private:
  std::string name_;
  int port_;
  OwnedFd fd_;
};

struct FrontRequest {
  const FrontPort* port;      // where it arrived
  std::string remoteAddress;  // dotted IPv4
  RequestHead head;
  std::string body;
};

struct FrontReply {
  int status = 200;
  std::string contentType;  // "": no Content-Type line
  std::string body;
  // When open: the reply's body is the first fileSize bytes of this file
  // instead, sent from the file.
  OwnedFd file;
  uint64_t fileSize = 0;
  // When positive: the reply is sent this long after it is ready, the
  // connection waiting in the loop meanwhile (no thread, no store work;
  // still counted against its address's limit of connections). A tarpit
  // for clients asking far past their rate: a script that asks again as
  // soon as it is answered then asks at the pace of the delay.
  std::chrono::milliseconds delay{0};
};

class HttpFront {
 public:
  // Runs on a worker thread of the lane route chose; every handler of a
  // server runs at once on as many threads as its lanes have.
  using Handler = std::function<FrontReply(FrontRequest& request)>;
  // The lane of a whole request, from 0 to one less than the lanes given;
  // runs on the loop's thread and must not block.
  using Route = std::function<size_t(const FrontRequest& request)>;
  using Log = std::function<void(LogKind kind, const std::string& line)>;

  // laneThreads: the threads of each lane (each at least one).
  HttpFront(FrontLimits limits, std::vector<size_t> laneThreads, Route route,
            Handler handler, Log log);
  ~HttpFront();  // stops first
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // The reply to a request the front end refuses itself, from its status
  // (a page that says what went wrong, say); without one such replies have
  // no body. Set before Start; runs on the loop's thread and must not block.
  using Refusal = std::function<FrontReply(int status)>;
  void SetRefusal(Refusal refusal);

  // Binds address:port (dotted IPv4; port 0: a free one) and listens, before
  // Start. The port, or nullptr with *error set; the front end owns it.
  const FrontPort* Listen(const std::string& name, const std::string& address, int port,
                          std::string* error);

  // Starts the lanes and the loop. "" or the reason it cannot.
  std::string Start();

  // Closes every port and connection, lets each worker finish the request it
  // is on (its reply is dropped) and drops the requests still queued.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};
