// Start-up: from the command line to a running client thread.
//
// ClientMain fixes the program name and the run request, installs the
// console-event handler, parses the options, moves into the work directory,
// opens the log, loads (or by asking, creates) the settings, checks for a
// second client with the same machine ID, makes sure the status page, "work/"
// and the queue exist, runs the benchmark, opens the control channel
// (client/control_channel.h) and starts the client thread. The
// main thread then only sleeps: the process ends through the shutdown paths
// (client/shutdown.h) or a fatal start-up failure (status -1).
#pragma once

// The command line, kept for the life of the process.
extern int ProgramArgCount;
extern char** ProgramArgs;

// The program's entry; never returns.
[[noreturn]] void ClientMain(int argc, char** argv);

// The work directory recorded in the registry ("DirName" under the current
// user's key of this edition) becomes the current directory. 0, or -1 when
// there is none, it is 999 bytes or longer, or it cannot be entered.
int WorkDirectoryFromRegistry();
