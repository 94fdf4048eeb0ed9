// Core bundles by GET from the cores folder, sent from their files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "projectserver/project_server_internal.h"

namespace {

constexpr std::string_view kCoresPath = "/cores/";

// A name that stays inside the folder: not empty, no "/", no NUL, and not
// "." or ".." or any other name starting with "." (hidden files are not for
// download).
bool PlainFileName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Opens the regular file at path for sending. "" or why not.
std::string OpenBundle(const std::string& path, FrontReply* reply) {
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0)
    return path + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return path + ": not a regular file";
  reply->file = std::move(fd);
  reply->fileSize = static_cast<uint64_t>(info.st_size);
  return "";
}

}  // namespace

FrontReply ProjectServer::State::Get(const FrontRequest& request) {
  std::string line = "port=" + request.port->name() + " from=" + request.remoteAddress +
                     " role=core path=" + LogEscape(request.head.path);
  // The path has its %XX decoded already, so "%2F" is a "/" here.
  const std::string path = RequestPath(request.head.path);
  FrontReply reply;
  std::string error;
  if (!path.starts_with(kCoresPath) || !PlainFileName(path.substr(kCoresPath.size()))) {
    error = "not a plain bundle name under /cores/";
  } else {
    error = OpenBundle(setup.coresFolder + "/" + path.substr(kCoresPath.size()), &reply);
  }
  if (!error.empty()) {
    Log(line + " reply=http-404 reason=" + LogEscape(error));
    FrontReply missing;
    missing.status = 404;
    return missing;
  }
  reply.contentType = "application/octet-stream";
  Log(line + " bytes=" + std::to_string(reply.fileSize) + " reply=200");
  return reply;
}
