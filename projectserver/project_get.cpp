// Core bundles by GET from the cores folder.
#include <httplib.h>

#include "projectserver/project_server_internal.h"
#include "serverwire/state_file.h"

namespace {

constexpr std::string_view kCoresPath = "/cores/";

// A name that stays inside the folder: not empty, no "/", no NUL, and not
// "." or ".." or any other name starting with "." (hidden files are not for
// download).
bool PlainFileName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

void ProjectServer::State::Get(const std::string& where, const httplib::Request& req,
                               httplib::Response& res) {
  std::string line = "port=" + where + " from=" + LogEscape(req.remote_addr) +
                     " role=core path=" + LogEscape(req.path);
  // The library has decoded %XX in the path already, so "%2F" is a "/" here.
  const std::string path = RequestPath(req.path);
  std::string bundle;
  std::string error;
  if (!path.starts_with(kCoresPath) || !PlainFileName(path.substr(kCoresPath.size()))) {
    error = "not a plain bundle name under /cores/";
  } else {
    error = ReadWholeFile(setup.coresFolder + "/" + path.substr(kCoresPath.size()),
                          &bundle, false);
  }
  if (!error.empty()) {
    res.status = 404;
    Log(line + " reply=http-404 reason=" + LogEscape(error));
    return;
  }
  line += " bytes=" + std::to_string(bundle.size());
  res.set_content(std::move(bundle), "application/octet-stream");
  Log(line + " reply=200");
}
