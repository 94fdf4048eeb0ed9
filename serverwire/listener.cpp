#include "serverwire/listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "serverwire/http_head.h"

namespace {

// Connections waiting to be accepted. The library listens with a backlog of
// 5, which drops the connection attempts of a crowd of clients arriving at
// once, and each then waits a second to try again.
constexpr int kBacklog = 1024;

// How long a peer that stops reading or writing is waited for.
constexpr time_t kExchangeSeconds = 60;

}  // namespace

Listener::Listener(std::string name, Install install, std::string address)
    : name_(std::move(name)),
      install_(std::move(install)),
      address_(std::move(address)) {}

Listener::~Listener() {
  Close();
}

std::string Listener::Open(int port, bool refusing) {
  port_ = port;
  return refusing ? Hold() : Serve();
}

std::string Listener::SetRefusing(bool refusing) {
  if (refusing == this->refusing()) return "";
  if (refusing) {
    StopServing();
    return Hold();
  }
  close(placeholder_);
  placeholder_ = -1;
  return Serve();
}

void Listener::Close() {
  StopServing();
  if (placeholder_ >= 0) close(placeholder_);
  placeholder_ = -1;
}

std::string Listener::Serve() {
  server_ = std::make_unique<httplib::Server>();
  closing_ = std::make_shared<StopSignal>();
  install_(*server_, closing_);
  // The library's default would also set SO_REUSEPORT, which lets a second
  // server share a busy port silently instead of failing to start.
  socket_t listening = -1;
  server_->set_socket_options([&listening](socket_t socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = socket;
  });
  server_->set_payload_max_length(kLargestRequestBody);
  server_->set_read_timeout(kExchangeSeconds);
  server_->set_write_timeout(kExchangeSeconds);
  const int wanted = port_;
  int bound = -1;
  if (wanted == 0) {
    bound = server_->bind_to_any_port(address_);
  } else if (server_->bind_to_port(address_, wanted)) {
    bound = wanted;
  }
  if (bound <= 0) {
    server_.reset();
    return name_ + ": cannot listen on " + address_ + " port " + std::to_string(wanted);
  }
  port_ = bound;
  // Listening again on a listening socket only sets its backlog.
  if (listening >= 0) listen(listening, kBacklog);
  httplib::Server* server = server_.get();
  thread_ = std::thread([server] { server->listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not begun yet.
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return "";
}

void Listener::StopServing() {
  if (!server_) return;
  closing_->Stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string Listener::Hold() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return name_ + ": no socket: " + std::strerror(errno);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t length = sizeof address;
  if (inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::string error = name_ + ": cannot hold " + address_ + " port " +
                        std::to_string(port_) + ": " + std::strerror(errno);
    close(fd);
    return error;
  }
  port_ = ntohs(address.sin_port);
  placeholder_ = fd;
  return "";
}
