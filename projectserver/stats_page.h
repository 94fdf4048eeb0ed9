// The statistics page of tvx-project stats: credit per volunteer
// and per team as bar charts in inline SVG, with no scripts; every name is
// HTML-escaped, since volunteers choose their names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "projectserver/store.h"

std::string HtmlEscape(std::string_view text);

std::string StatsPage(const std::vector<VolunteerTally>& volunteers,
                      const std::vector<VolunteerTally>& teams);
