// The commands of tvx-project, the project's administration program. Each
// prints what it did (or why it failed, on standard error) and returns the
// exit status: 0 done, 1 failed, 2 a bad command line.
#pragma once

int RunProjectCommand(int argc, char** argv);
