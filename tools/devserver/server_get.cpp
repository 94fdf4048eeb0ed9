/*
 * Serves core bundle downloads: a GET on any port names a file in the cores folder by the last
 * segment of its path. Names are limited to a small alphabet before the folder is read, and any
 * failure is a 404 with no body. A bundle that is found goes out through Deliver under the core
 * role, so misbehaviour settings apply to downloads too.
 */
#include <httplib.h>

#include "tools/devserver/server_internal.h"
#include "serverwire/state_file.h"

namespace {

// A bundle name: letters, digits, ".", "_" and "-", not starting with "."
// so that no path can climb out of the cores folder.
bool PlainName(const std::string& name) {
  // This refuses "", "." and "..". "/" and "%" fail the character test below, so "..%2fsecret" is
  // refused as well.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!fine) return false;
  }
  return true;
}

}  // namespace

void DevServer::State::Get(const std::string& where,
                           const std::shared_ptr<StopSignal>& closing,
                           const httplib::Request& req, httplib::Response& res) {
  // Requests are served one at a time under the lock, and the control file is polled first so a
  // change applies to this request.
  std::lock_guard<std::mutex> hold(lock);
  PollControl();
  std::string line = "seq=" + std::to_string(log.Next()) + " port=" + where +
                     " role=core path=" + LogEscape(req.path) +
                     " http=" + LogEscape(req.version);
  const std::string path = RequestPath(req.path);
  // rfind yields npos when there is no '/', and npos + 1 is 0, so such a path is taken whole;
  // "/cores/" leaves "", which PlainName refuses.
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string bundle;
  std::string error;
  if (setup.coresFolder.empty()) {
    error = "no cores folder";
  } else if (!PlainName(name)) {
    error = "not a plain bundle name";
  } else {
    error = ReadWholeFile(setup.coresFolder + "/" + name, &bundle, false);
  }
  // The reason appears only in the log; the client gets a bare 404.
  if (!error.empty()) {
    res.status = 404;
    log.Line(line + " reply=404 reason=" + LogEscape(error));
    return;
  }
  line += " bytes=" + std::to_string(bundle.size());
  log.Line(line + " reply=200" +
           Deliver(behaviour, Role::Core, std::move(bundle), res, closing));
}
