// Exactly one end of the process.
//
// The client may be ended from several threads at the same moment (a signal
// during a console event, an instance conflict during a shutdown). The first
// thread to claim the end ends the process; every later one parks for good
// and lets it, so no last line is written twice and the log is closed once.
#pragma once

// True for the first caller in the process only.
bool ClientEndClaim();

// Waits for good, while another thread ends the process.
[[noreturn]] void ClientEndPark();

// Ends the process with status if this is the first end claimed; otherwise
// parks. For the ends outside the signal handler: an instance conflict (1)
// and the fatal start-up failures (-1).
[[noreturn]] void ClientExit(int status);
