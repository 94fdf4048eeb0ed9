/*
 * Retries RequestUserId after one initial RetryWait: a first attempt and up to kRetries more, 11
 * in all. Each failure is followed by a log line and RetryWait(0, 0, 0). text is emptied first, so
 * it stays empty on -1.
 */
#include "protocol/user_id_request.h"

#include <cstdint>

#include "config/settings_file.h"
#include "output/log.h"
#include "protocol/protocol.h"
#include "runtime/format.h"

namespace {

// Attempts after the first before giving up.
constexpr uint32_t kRetries = 10;

}  // namespace

int GetUserId(char* text) {
  if (text == nullptr) return -1;
  text[0] = '\0';
  RetryWait(RETRY_FIRST_MS, RETRY_CEILING_MS, RETRY_JITTER_MS);
  uint64_t userId = 0;
  for (uint32_t retries = 0; RequestUserId(&userId) != 0; ++retries) {
    if (retries == kRetries) return -1;
    LogAt(LEVEL_PROGRESS, "\n+ Could not get ID from server. Retrying...\n");
    RetryWait(0, 0, 0);
  }
  FormatString(text, USER_ID_TEXT_SIZE, "%Y", userId);
  return 0;
}
