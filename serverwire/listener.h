// One port of a server, on one IPv4 address (127.0.0.1 unless told
// otherwise), served by cpp-httplib on threads of its own.
//
// A listener can be told to refuse connections: it then stops serving and
// holds its port with a socket that is bound but not listening, so that a
// connection attempt is refused at once, exactly as when nothing listens,
// and no other program takes the port meanwhile. Not thread-safe: one
// thread opens, toggles and closes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "serverwire/stop_signal.h"

namespace httplib {
class Server;
}

class Listener {
 public:
  // install sets the handlers of each new HTTP server of this listener;
  // closing is told to stop when that server stops serving, so that replies
  // held open (stalled) end with it.
  using Install =
      std::function<void(httplib::Server&, std::shared_ptr<StopSignal> closing)>;

  // address is dotted IPv4 ("0.0.0.0": every address of the machine).
  Listener(std::string name, Install install, std::string address = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds address:port (0: a free port) and serves, or holds the port
  // refusing when refusing is set. "" or the reason.
  std::string Open(int port, bool refusing);

  // Switches between serving and refusing; nothing when already so.
  std::string SetRefusing(bool refusing);

  // Stops serving and frees the port.
  void Close();

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  bool refusing() const { return placeholder_ >= 0; }

 private:
  std::string Serve();
  std::string Hold();
  void StopServing();

  std::string name_;
  Install install_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<StopSignal> closing_;
  std::thread thread_;
  int placeholder_ = -1;  // the bound, not listening socket while refusing
};
