#include "config/user_id_request.h"

#include "config/settings_internal.h"
#include "output/log.h"

// This client has no assignment-server exchange yet, so no server can be
// asked for an ID: the request fails as it does when neither server answers.
// An ID is never made up here, because the servers would not know it.
int GetUserId(char* text) {
  if (text != nullptr) text[0] = '\0';
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf("+ Could not connect to Primary Assignment Server for ID\n");
    LogPrintf("+ Could not connect to Secondary Assignment Server for ID\n");
  }
  return -1;
}
