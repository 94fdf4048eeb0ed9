#include <unistd.h>

#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "runtime/console.h"
#include "runtime/format.h"

void ConnectPrompt() {
  if (Settings.askBeforeConnecting && !Settings.connectionPermitted) {
    if (isatty(STDIN_FILENO) == 1) {
      // The console's stand-in for a notice box: it holds the client until
      // the user answers, as the notice does.
      ConsolePrint("\nTarvex: Ready to connect to network.\nPress Enter to continue.\n");
      char answer[8];
      ConsoleReadLine(answer, sizeof answer, 0);
    } else {
      // Nobody could answer: the notice is recorded and the client goes on.
      LogAt(LEVEL_PROGRESS, "Ready to connect to network.\n");
    }
  }
  Settings.connectionPermitted = true;
}
