// The public pages, rendered from a snapshot (web_snapshot.h) into whole
// HTML5 documents (web_html.h). Volunteers appear by name and public
// number, never by user ID. Nothing here touches the store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "projectserver/web_snapshot.h"

// Rows of the ranked lists per page.
inline constexpr size_t kRowsPerPage = 50;

// The project at a glance: units, results per hour, hosts, the leading
// volunteers and teams. linked: served live (names link to their pages);
// otherwise a file that stands alone.
std::string OverviewPage(const WebSnapshot& s, bool linked);

// Page page (from 1) of the volunteers, or of the teams, by credit. Pages
// past the last are empty lists with a way back.
std::string VolunteersPage(const WebSnapshot& s, size_t page);
std::string TeamsPage(const WebSnapshot& s, size_t page);

// The volunteer at index at of s.volunteers, with its results per day.
std::string VolunteerPage(const WebSnapshot& s, size_t at,
                          const std::vector<std::pair<int64_t, int64_t>>& days);

// The team at index at of s.teams, its results per day and leading members.
std::string TeamPage(const WebSnapshot& s, size_t at);

// For the lab: the units that failed and the hosts slowed down.
std::string LabPage(const WebSnapshot& s);

// A page that says what went wrong, for an HTTP status.
std::string ErrorPage(int status, const std::string& message, int64_t now);
