// The command line of tvx-projectd.
#pragma once

#include <string>

#include "projectserver/project_server.h"

// Fills *setup from argv. "" on success, "help" when --help was asked, else
// what is wrong.
std::string ParseProjectdOptions(int argc, char** argv, ProjectSetup* setup);

std::string ProjectdUsage();
