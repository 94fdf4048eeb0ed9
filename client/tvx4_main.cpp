// tvx4: the Tarvex volunteer client, console edition.
#include "client/startup.h"

int main(int argc, char** argv) {
  ClientMain(argc, argv);
}
