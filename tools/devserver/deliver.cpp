#include "tools/devserver/deliver.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr const char* kContentType = "application/octet-stream";

// A reply that sends its first `upTo` bytes and then breaks off: closes the
// connection (cut), or holds it open sending nothing until its listener
// closes (stall).
void BreakOff(httplib::Response& res, std::shared_ptr<std::string> body, size_t upTo,
              bool stall, std::shared_ptr<StopSignal> closing) {
  res.set_content_provider(
      body->size(), kContentType,
      [body, upTo, stall, closing](size_t offset, size_t length,
                                   httplib::DataSink& sink) {
        if (offset < upTo) {
          size_t count = std::min(length, upTo - offset);
          return sink.write(body->data() + offset, count);
        }
        if (stall) closing->Wait([&sink] { return sink.is_writable(); });
        return false;  // the connection closes with the body unfinished
      });
}

// A reply whose body goes out a byte at a time, pauseMs apart, for as long
// as the client takes it and the listener serves.
void Drip(httplib::Response& res, std::shared_ptr<std::string> body, int64_t pauseMs,
          std::shared_ptr<StopSignal> closing) {
  res.set_content_provider(
      body->size(), kContentType,
      [body, pauseMs, closing](size_t offset, size_t, httplib::DataSink& sink) {
        if (closing->WaitFor(std::chrono::milliseconds(pauseMs))) return false;
        return sink.write(body->data() + offset, 1);
      });
}

}  // namespace

std::string Deliver(Behaviour& behaviour, Role role, std::string body,
                    httplib::Response& res, std::shared_ptr<StopSignal> closing) {
  if (std::optional<Setting> status = behaviour.Take(Key::HttpStatus, role)) {
    res.status = static_cast<int>(status->number);
    return " send=status-" + std::to_string(status->number);
  }
  std::string done;
  res.status = 200;
  if (behaviour.Take(Key::Crlf, role)) {
    body.insert(0, "\r\n");
    done += " send=crlf";
  }
  if (std::optional<Setting> drip = behaviour.Take(Key::Drip, role)) {
    done += " send=drip@" + std::to_string(drip->number) + "ms";
    Drip(res, std::make_shared<std::string>(std::move(body)), drip->number,
         std::move(closing));
    return done;
  }
  // A break at or past the end of this body would change nothing, so it is
  // kept for a later, longer reply.
  for (Key key : {Key::Cut, Key::Stall}) {
    std::optional<Setting> breaking = behaviour.Peek(key, role);
    if (!breaking || static_cast<size_t>(breaking->number) >= body.size()) continue;
    behaviour.Take(key, role);
    const bool stall = key == Key::Stall;
    done += std::string(stall ? " send=stall@" : " send=cut@") +
            std::to_string(breaking->number);
    BreakOff(res, std::make_shared<std::string>(std::move(body)),
             static_cast<size_t>(breaking->number), stall, std::move(closing));
    return done;
  }
  res.set_content(body, kContentType);
  return done;
}
