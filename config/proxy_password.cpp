/*
 * Converts a proxy password to and from its stored form. Scrambling shifts each byte up by the
 * offset into the caller's buffer and appends the marker. Unscrambling reverses this in place only
 * when the marker ends the text.
 */
#include "config/proxy_password.h"

#include "runtime/strings.h"

int ProxyPasswordScramble(const char* plain, char* stored, uint64_t size) {
  if (stored == nullptr || size == 0) return -1;
  stored[0] = '\0';
  if (plain == nullptr) return -1;
  const uint64_t length = StrLen(plain);
  if (length + 2 > size) return -1;  // the marker and the terminator
  for (uint64_t i = 0; i < length; ++i) {
    const auto shifted = static_cast<unsigned char>(static_cast<unsigned char>(plain[i]) +
                                                    PROXY_PASSWORD_OFFSET);
    // A zero byte would cut the stored string short and a line feed would split its settings line.
    // Either one refuses the whole password and leaves the buffer empty, even after earlier bytes
    // were written.
    if (shifted == '\0' || shifted == '\n') {
      stored[0] = '\0';
      return -1;
    }
    stored[i] = static_cast<char>(shifted);
  }
  stored[length] = static_cast<char>(PROXY_PASSWORD_MARKER);
  stored[length + 1] = '\0';
  return 0;
}

void ProxyPasswordUnscramble(char* text) {
  const uint64_t length = StrLen(text);
  if (length == 0 ||
      static_cast<unsigned char>(text[length - 1]) != PROXY_PASSWORD_MARKER) {
    return;
  }
  text[length - 1] = '\0';
  for (uint64_t i = 0; i + 1 < length; ++i) {
    text[i] =
        static_cast<char>(static_cast<unsigned char>(text[i]) - PROXY_PASSWORD_OFFSET);
  }
}
