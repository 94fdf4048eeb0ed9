// tvx-control: pause, resume, finish or show the client running in a folder.
#include <cstdio>

#include "control/control.h"

int main(int argc, char** argv) {
  return ControlCommand(argc, argv, stdout, stderr);
}
