// tvx-project: administers a project's store (see project_admin.h).
#include "projectserver/project_admin.h"

int main(int argc, char** argv) {
  return RunProjectCommand(argc, argv);
}
