// A scripted server on 127.0.0.1 for the targets that read replies through
// the client's real connection code. It runs on a thread of its own for the
// life of the process.
//
// Each Script hands it the bytes to send on each connection, in the order
// the connections arrive; a connection beyond the list gets nothing. On
// each connection it sends its bytes while draining whatever the client
// sends, then closes its sending side and waits for the client to close
// its own, so that every read of the client ends at a clear end of stream
// and never at a reset. Finish returns once every connection of the script
// has ended; a connection the client never closes is a finding.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzz {

class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }

  // Starts a run: connection i receives replies[i].
  void Script(std::vector<std::string> replies);

  // Waits until every connection made since Script has ended and returns how
  // many there were. Fails the run when the client keeps one open longer
  // than a generous patience.
  int Finish();

 private:
  void Serve();
  void Converse(int fd, const std::string& reply);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> replies_;
  int accepted_ = 0;
  bool busy_ = false;  // a connection is being served
  std::thread thread_;
  int stop_[2] = {-1, -1};
};

}  // namespace fuzz
