// The feed for stats sites: every volunteer and every team as JSON, and the
// same gzip-compressed.
//
// users.json:
//   {"generated": SECONDS, "volunteers": [{"rank": R, "number": N,
//    "name": TEXT, "team": TEXT, "credit": C, "results": V, "hosts": H}, ...]}
// teams.json:
//   {"generated": SECONDS, "teams": [{"rank": R, "name": TEXT, "members": M,
//    "credit": C, "results": V, "hosts": H}, ...]}
// in rank order (most credit first). Only volunteers with at least one
// result judged valid or invalid are listed, and a team only through such
// members: a user ID costs one request and carries a name of its asker's
// choosing. SECONDS: when the figures were read,
// seconds since 1970 (UTC). "number" is the volunteer's public number (its
// page is /volunteer?n=N), never its user ID; "team" is "" for none;
// "results" counts valid results. Texts are UTF-8 with every character that
// is not printable ASCII, and < > &, escaped as \uXXXX.
#pragma once

#include <string>
#include <string_view>

#include "projectserver/web_snapshot.h"

std::string UsersFeed(const WebSnapshot& s);
std::string TeamsFeed(const WebSnapshot& s);

// text as a JSON string, quotes included (see above).
std::string JsonString(std::string_view text);

// bytes as a gzip file (RFC 1952), into *out. "" or why not.
std::string Gzip(std::string_view bytes, std::string* out);
