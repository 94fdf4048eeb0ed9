// The D-Bus wire format, as far as a client that calls a few methods and
// follows a few signals needs it: method calls with string arguments are
// encoded (little-endian), and any message is framed and its header and
// body read in either byte order. Every read is checked against the bytes
// there; nothing here allocates beyond the strings it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint8_t DBUS_METHOD_CALL = 1;
inline constexpr uint8_t DBUS_METHOD_RETURN = 2;
inline constexpr uint8_t DBUS_ERROR = 3;
inline constexpr uint8_t DBUS_SIGNAL = 4;

// Room for a message's fixed header, enough to learn its whole size.
inline constexpr size_t DBUS_FIXED_HEADER = 16;

// A method call with up to two string arguments ("", "s" or "ss").
struct DbusCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
  const char* signature;
  const char* args[2];
};

// Appends call, numbered serial, to out.
void DbusCallEncode(std::string* out, const DbusCall& call, uint32_t serial);

// The size of the whole message that begins data (at least
// DBUS_FIXED_HEADER bytes of it): 0 when it is not a D-Bus message.
uint64_t DbusMessageSize(const uint8_t* data);

// A message's header fields; strings the message lacks are empty.
struct DbusHeader {
  uint8_t type;
  bool bigEndian;
  uint32_t serial;
  uint32_t replySerial;  // 0 when absent
  std::string path;
  std::string interface;
  std::string member;
  std::string sender;
  std::string signature;  // of the body
  size_t bodyOffset;
  size_t bodySize;
};

// Reads the header of the whole message data[0..size). 0, or -1 when it is
// malformed (then *out is unspecified).
int DbusHeaderParse(const uint8_t* data, size_t size, DbusHeader* out);

// Reads a body (or any part of a message) value by value. Positions count
// from the start of the message, as alignment does. A failed read leaves
// ok false and every later read fails too.
class DbusReader {
 public:
  DbusReader(const uint8_t* message, size_t size, size_t at, bool bigEndian)
      : data_(message), size_(size), at_(at), big_(bigEndian) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }

  bool ReadString(std::string* out);     // "s" or "o"
  bool ReadSignature(std::string* out);  // "g"
  bool ReadBool(bool* out);              // "b": 0 or 1, anything else fails
  // "a": reads the length and aligns to the element type's alignment;
  // *end is where the array's elements end.
  bool EnterArray(char elementType, size_t* end);
  bool Align(size_t alignment);
  // Skips one complete value of type signature (a single complete type).
  bool Skip(const std::string& signature);

 private:
  bool ReadU32(uint32_t* out);
  bool SkipType(const std::string& signature, size_t* i, int depth);
  bool Fail() { return ok_ = false; }

  const uint8_t* data_;
  size_t size_;
  size_t at_;
  bool big_;
  bool ok_ = true;
};
