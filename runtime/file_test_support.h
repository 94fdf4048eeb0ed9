// Test support for the file, directory and settings tests: the scratch
// folders and whole-file helpers every test shares, and the way through to
// the C library for the functions these tests interpose.
#pragma once

#include <dlfcn.h>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

// The next definition of an interposed C library function after the test
// program's own, for passing calls through.
template <typename Function>
Function NextDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
