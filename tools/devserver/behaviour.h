// What the development server puts in its replies, and how it misbehaves on
// demand.
//
// A Behaviour is a list of settings, each written "name=value" (the same
// text on the command line after "--" and as a line of the control file).
// Later settings win over earlier ones. A value may end in "*N" (texts
// excepted): the setting then serves the next N requests it concerns and is
// used up, and the earlier setting of that name shows through again.
//
// Some settings concern only some roles, the kinds of request a reply
// answers: "assign" (assignment), "id" (user ID), "work", "upload" and
// "core" (bundle download), or "all". They are written "roles:value"
// ("cut=work,upload:600"). Nothing here is thread-safe; the server holds its
// lock around every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serverwire/packet_check.h"

enum class Key : uint8_t {
  // What replies carry.
  WorkAddress,    // work server address in assignment replies
  CoreLocation,   // core location text in assignment replies
  LocationFlags,  // location flag byte in assignment replies
  News,           // news text in assignment replies
  CoreNumber,     // core number of new units
  CoreName,       // core display name of new units
  Deadline,       // seconds from receipt to a unit's deadline; 0: none
  ResultAddress,  // result server address in work replies; 0: none
  ResultPort,     // result server port in work replies; 0: the work port
  UnitSteps,      // made units: simulation steps
  UnitPause,      // made units: pause after each tenth of the steps, ms
  UnitExit,       // made units: exit code the core ends with instead; 0: none
  UnitExitAt,     // made units: the step of that exit
  // Misbehaviour.
  BadAnswer,      // a challenge answer that fails the client's check
  WorkType,       // type word of work replies (460: not authenticated)
  PayloadSize,    // payload of exactly this many bytes (cut or zero-padded)
  UploadCode,     // answer uploads with this code, judging and keeping nothing
  RefusePrimary,  // the primary assignment port refuses connections
  Crlf,           // CR LF before the reply body (roles)
  Stall,          // send this many body bytes, then nothing until the port closes (roles)
  Cut,            // send this many body bytes, then close (roles)
  Drip,           // send the body a byte at a time, this many ms apart (roles)
  HttpStatus,     // answer with this HTTP status and no body (roles)
  ClockOffset,    // seconds added to the clock that judges deadlines
};

struct Setting {
  Key key;
  uint8_t roles;      // bit (1 << Role) for each role it concerns
  int64_t number;     // flags 0/1, numbers, addresses, byte counts, codes
  std::string text;   // text settings
  int64_t remaining;  // uses left; -1 for no limit
};

class Behaviour {
 public:
  // Parses one "name=value" and appends it. Returns "" or the reason it was
  // refused (unknown name, bad number, value out of range); a refused
  // setting changes nothing. A bare flag name ("refuse-primary") means yes.
  std::string Add(std::string_view text);

  // The latest setting of key that concerns role and is not used up,
  // counting one use of it; nothing when there is none.
  std::optional<Setting> Take(Key key, Role role);

  // As Take, without counting a use.
  std::optional<Setting> Peek(Key key, Role role) const;

  // Take for numbers and flags, with the value to use when nothing is set.
  int64_t TakeNumber(Key key, Role role, int64_t otherwise);

 private:
  int Find(Key key, Role role) const;

  std::vector<Setting> settings_;
};

// The settings, one per line, for the usage text.
std::string BehaviourUsage();
