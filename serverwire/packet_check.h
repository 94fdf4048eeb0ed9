// Reading a request body against the packet layouts.
//
// The first word says which packet a body claims to be; its length must then
// be that packet's (432 for assignment and user-ID requests, 512 for a work
// request, at least 512 for a result upload). Every other field is checked
// against its layout: words that must hold fixed values, bytes that must be
// zero, text fields that must be NUL-terminated and zero-filled behind the
// text. A fault is named in `problems` but does not stop the reading, so the
// log shows everything that is wrong at once. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The kinds of request a server answers: assignment, user ID, work request,
// result upload, and core bundle download (a GET, not a packet).
enum class Role : uint8_t { Assign, UserId, Work, Upload, Core };
inline constexpr int kRoleCount = 5;

// "assign", "id", "work", "upload", "core".
const char* RoleName(Role role);

struct Inspection {
  bool answerable;  // a known type with a length the server can answer
  Role role;        // by the type word, when answerable
  uint32_t type;
  std::vector<std::string> problems;  // short names of layout faults
  // " name=value" pairs for the log; a user ID only as its tag (user_tag.h)
  std::string fields;

  // What the answer needs, in host order.
  uint64_t userId;        // assignment: as sent; work, upload: sum less machine ID
  uint32_t machineId;     // work, upload
  uint32_t challenge;     // assignment
  uint32_t coreNumber;    // upload
  uint32_t declaredSize;  // upload: the header's payload size
  uint32_t word1;         // work: the assignment words handed on
  uint32_t word2;
  std::string_view payload;   // upload: the bytes behind the header
  std::string_view userName;  // the user name and team texts, up to their NUL
  std::string_view team;
};

// Reads body; the views of the result point into it. localAddress is the address the
// request arrived at (first octet most significant), which work requests and uploads must
// name; nowSince2000 is the server's clock in seconds since 2000-01-01 UTC, which an
// assignment request's challenge must be near.
Inspection InspectRequest(std::string_view body, uint32_t localAddress,
                          int64_t nowSince2000);

// The path of a request target: the target itself in origin form ("/x"),
// the part from the first "/" after the host in absolute form
// ("http://host:port/x"), "/" when an absolute target names no path. The
// client sends the absolute form even without a proxy.
std::string RequestPath(const std::string& target);

// A byte string as log text: printable ASCII but '%' kept, every other byte
// (blanks included) as %XX, so that a log line splits on blanks.
std::string LogEscape(std::string_view bytes);
