// The licence agreement that "-license" shows.
#pragma once

// Prints the whole agreement on the console in one write and flushes it.
void PrintLicence();
