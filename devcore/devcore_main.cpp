#include <string_view>

#include "devcore/devcore_internal.h"
#include "runtime/process.h"

// The build names the program; the header names it for everyone else.
static_assert(std::string_view(TVX_DEVCORE_FILE) == DEVCORE_FILE_NAME);

int main(int argc, char** argv) {
  ProgramExit(DevCoreMain(argc, argv));
}
