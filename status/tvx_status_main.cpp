// tvx-status: a read-only view of a Tarvex client folder.
#include <cstdio>

#include "status/status.h"

int main(int argc, char** argv) {
  return StatusCommand(argc, argv, stdout, stderr);
}
