// The command line of tvx-devserver.
//
// Options of the server itself take "--name VALUE" or "--name=VALUE";
// behaviour settings (behaviour.h) take "--name=VALUE", or "--name" alone
// for a flag. ParseOptions fills *setup and returns "" to run, "help" when
// the usage was asked for, or the reason the line was refused.
#pragma once

#include <string>

#include "tools/devserver/server.h"

std::string ParseOptions(int argc, char** argv, ServerSetup* setup);

// The usage text, ending in a line break.
std::string Usage();
