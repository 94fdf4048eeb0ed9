// Start-up's settings load: "client.cfg" into the process-wide settings
// (facts/settings.h), asking the assignment servers for a user ID when
// there is none.
#pragma once

#include "facts/settings.h"

// Reads "client.cfg" into SettingsFile and derives Settings from it, logging
// what it finds, and sets the network limits (protocol/network_limits.h)
// from it before the first transfer; repairs a missing usereg, active, usepasswd or machine ID in
// the file; loads the user ID or asks the assignment server for a new one;
// seeds the random generator with the user ID. 0, or -1 when the file cannot
// be loaded, the proxy settings are unusable or there is no user ID.
int SettingsLoad();
