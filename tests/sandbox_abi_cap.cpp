// Linked only into tvx4-test, the client built for the end-to-end tests:
// TVX_TEST_LANDLOCK_ABI=N confines cores as a kernel whose Landlock stops at
// version N would, so that the tests see the older kernels' confinement on
// this one. The installed client has no such setting.
#include <cstdlib>

#include "cores/core_sandbox.h"

namespace {

int CapFromEnvironment() {
  const char* cap = std::getenv("TVX_TEST_LANDLOCK_ABI");
  if (cap == nullptr) return 0;
  CoreSandboxAbiCap(std::atoi(cap));
  return 1;
}

const int capped = CapFromEnvironment();

}  // namespace
