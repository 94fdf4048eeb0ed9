// The settings fixture of config/config_test_support.h with the loader,
// for the tests that read back what they wrote through start-up's load.
#pragma once

#include <string>

#include "client/settings_load.h"
#include "config/config_test_support.h"

namespace config_test {

class SettingsLoadFixture : public SettingsTest {
 protected:
  // Runs SettingsLoad and returns its status; *log gets the console text
  // without time stamps.
  int RunLoad(std::string* log) {
    int status = 0;
    *log = WithoutStamps(CaptureConsole([&] { status = SettingsLoad(); }));
    return status;
  }
};

}  // namespace config_test
