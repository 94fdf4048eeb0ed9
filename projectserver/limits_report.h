// The limits part of tvx-project status: each server's limits and the
// requests it refused, and the hosts slowed down by an invalid result.
#pragma once

#include <cstdint>
#include <string>

#include "projectserver/store.h"

// As lines of text (*text) or as JSON members to append to an object
// (*json: `, "servers": [...], "slowed_hosts": [...]`). now dates the
// servers' reports. "" or the store's error (then both are empty).
std::string ReportLimits(Store& store, int64_t now, std::string* text, std::string* json);
