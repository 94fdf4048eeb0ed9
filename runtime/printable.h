// Text from outside the client (servers, cores, files) as a terminal and the
// log may show it.
//
// Every byte but printable ASCII (0x20 to 0x7E) and the tab is written as
// "\xNN", two lower-case hexadecimal digits: control characters, escape
// sequences and C1 controls (also as UTF-8) can then neither move the
// cursor back, rewrite the screen nor change the terminal's state, and
// nothing is lost. Printable ASCII, the backslash among it, is kept as it
// is, and so is the tab, which only moves on to the next tab stop. The
// client's own texts are printable ASCII and are never passed through here.
#pragma once

#include <cstdint>
#include <cstring>

// Room for the printable form of length bytes and its terminating zero.
constexpr uint64_t PrintableRoom(uint64_t length) {
  return 4 * length + 1;
}

// Writes the printable form of the first length bytes of text (zero bytes
// included) into out, which has size bytes, and terminates it. Returns the
// length of what was written: the whole form when size is at least
// PrintableRoom(length), otherwise the form cut before the first byte whose
// form does not fit whole. Writes nothing when size is 0.
uint64_t PrintableCopy(char* out, uint64_t size, const char* text, uint64_t length);

// The printable form of a zero-terminated text, of which at most the first
// Limit bytes are read (a fixed field need not be terminated when full):
//   LogPrintf("+ News: %s\n", Printable<ASR_NEWS_SIZE>(news).text());
template <uint64_t Limit>
class Printable {
 public:
  explicit Printable(const char* text) {
    PrintableCopy(shown_, sizeof shown_, text, strnlen(text, Limit));
  }
  const char* text() const { return shown_; }

 private:
  char shown_[PrintableRoom(Limit)];
};
