/*
 * Tests the D-Bus codec against a second, independent writer that can produce either byte order.
 * Writer pads from the start of its buffer and fills length placeholders with Hole and Patch.
 * Signal builds a complete PropertiesChanged message around a body callback, and ManagerChanges
 * writes a body of type "sa{sv}as". The tests parse an encoded call back, read that signal in both
 * byte orders, refuse every truncation of it and reject malformed values and byte streams that are
 * not messages.
 */
#include "platform/dbus_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A second, independent writer of the wire format, in either byte order,
// for messages the client only reads (signals, replies).
class Writer {
 public:
  explicit Writer(bool big) : big_(big) {}
  std::string bytes;

  // Padding counts from the first byte, so each Writer must hold exactly one message starting at
  // 0.
  void Align(size_t n) {
    while (bytes.size() % n != 0) bytes.push_back('\0');
  }
  void Byte(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) {
      // Big-endian writes the most significant byte first.
      bytes.push_back(static_cast<char>(v >> (8 * (big_ ? 3 - i : i))));
    }
  }
  // A string: a 4-aligned length, the text and a NUL.
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes += s;
    bytes.push_back('\0');
  }
  // A signature: a one-byte length, the text and a NUL, unaligned.
  void Sig(const std::string& s) {
    Byte(static_cast<uint8_t>(s.size()));
    bytes += s;
    bytes.push_back('\0');
  }
  // Writes a U32 placeholder; Patch fills it with the bytes since `from`.
  size_t Hole() {
    U32(0);
    return bytes.size() - 4;
  }
  // The length counts only the bytes after from. For an array, from is placed after the padding
  // that follows the length, as the format requires.
  void Patch(size_t hole, size_t from) {
    const auto v = static_cast<uint32_t>(bytes.size() - from);
    for (int i = 0; i < 4; ++i) {
      bytes[hole + i] = static_cast<char>(v >> (8 * (big_ ? 3 - i : i)));
    }
  }

 private:
  bool big_;
};

// A PropertiesChanged signal of logind's Manager with these changed
// properties (the body is written by body()).
template <typename Body>
std::string Signal(bool big, const std::string& sender, const std::string& signature,
                   Body body) {
  Writer w(big);
  // The fixed header: byte order, message type, zero flags, version 1.
  w.Byte(big ? 'B' : 'l');
  w.Byte(DBUS_SIGNAL);
  w.Byte(0);
  w.Byte(1);
  const size_t bodyLength = w.Hole();
  // The serial, 77, is what the test checks later.
  w.U32(77);
  const size_t fieldsLength = w.Hole();
  const size_t fields = w.bytes.size();
  // Writes one header field: 8-aligned, code byte, the one-type variant signature, then the value.
  const auto field = [&](uint8_t code, const char* type, const std::string& value) {
    w.Align(8);
    w.Byte(code);
    w.Sig(type);
    if (type[0] == 'g') {
      w.Sig(value);
    } else {
      w.Str(value);
    }
  };
  field(1, "o", "/org/freedesktop/login1");
  field(2, "s", "org.freedesktop.DBus.Properties");
  field(3, "s", "PropertiesChanged");
  field(7, "s", sender);
  field(8, "g", signature);
  w.Patch(fieldsLength, fields);
  // The body starts on an 8-byte boundary after the fields.
  w.Align(8);
  const size_t start = w.bytes.size();
  body(w);
  w.Patch(bodyLength, start);
  return w.bytes;
}

void ManagerChanges(Writer& w) {
  w.Str("org.freedesktop.login1.Manager");
  // The length of the a{sv} array. Dict entries are 8-aligned, so the counted bytes start after
  // that padding.
  const size_t length = w.Hole();
  w.Align(8);
  const size_t from = w.bytes.size();
  // A property of a type the reader must step over whole, then the hint.
  w.Align(8);
  w.Str("Sessions");
  w.Sig("a(so)");
  // The inner a(so) array, whose length again starts after the padding to its struct elements.
  const size_t inner = w.Hole();
  w.Align(8);
  const size_t innerFrom = w.bytes.size();
  w.Align(8);
  w.Str("c1");
  w.Str("/org/freedesktop/login1/session/c1");
  w.Patch(inner, innerFrom);
  w.Align(8);
  w.Str("IdleHint");
  w.Sig("b");
  // A boolean is written as a 4-byte value of 1.
  w.U32(1);
  w.Patch(length, from);
  // The invalidated-properties "as" array; strings are 4-aligned, so no padding follows its
  // length.
  const size_t invalidated = w.Hole();
  const size_t invalidatedFrom = w.bytes.size();
  w.Str("IdleSinceHint");
  w.Patch(invalidated, invalidatedFrom);
}

std::string Repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(DbusWire, EncodedCallReadsBack) {
  std::string out = "x";  // a message appended after others aligns to its own start
  const DbusCall call = {"org.freedesktop.login1",
                         "/org/freedesktop/login1",
                         "org.freedesktop.DBus.Properties",
                         "Get",
                         "ss",
                         {"org.freedesktop.login1.Manager", "IdleHint"}};
  DbusCallEncode(&out, call, 42);
  // The leading "x" is dropped, so the copied message starts at offset 0.
  const std::string message = out.substr(1);
  ASSERT_EQ(DbusMessageSize(Bytes(message)), message.size());
  DbusHeader header;
  ASSERT_EQ(DbusHeaderParse(Bytes(message), message.size(), &header), 0);
  EXPECT_EQ(header.type, DBUS_METHOD_CALL);
  EXPECT_FALSE(header.bigEndian);
  EXPECT_EQ(header.serial, 42u);
  EXPECT_EQ(header.path, "/org/freedesktop/login1");
  EXPECT_EQ(header.interface, "org.freedesktop.DBus.Properties");
  EXPECT_EQ(header.member, "Get");
  EXPECT_EQ(header.signature, "ss");
  DbusReader body(Bytes(message), message.size(), header.bodyOffset, false);
  std::string first;
  std::string second;
  ASSERT_TRUE(body.ReadString(&first));
  ASSERT_TRUE(body.ReadString(&second));
  EXPECT_EQ(first, "org.freedesktop.login1.Manager");
  EXPECT_EQ(second, "IdleHint");
  // The two strings must take up the body exactly.
  EXPECT_EQ(body.at(), message.size());
}

TEST(DbusWire, ReadsASignalInEitherByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string message = Signal(big, ":1.7", "sa{sv}as", ManagerChanges);
    ASSERT_EQ(DbusMessageSize(Bytes(message)), message.size());
    DbusHeader header;
    ASSERT_EQ(DbusHeaderParse(Bytes(message), message.size(), &header), 0);
    EXPECT_EQ(header.type, DBUS_SIGNAL);
    EXPECT_EQ(header.bigEndian, big);
    EXPECT_EQ(header.serial, 77u);
    EXPECT_EQ(header.sender, ":1.7");
    EXPECT_EQ(header.member, "PropertiesChanged");
    EXPECT_EQ(header.signature, "sa{sv}as");

    DbusReader body(Bytes(message), message.size(), header.bodyOffset, big);
    std::string interface;
    size_t end = 0;
    ASSERT_TRUE(body.ReadString(&interface));
    // end marks where the a{sv} entries stop.
    ASSERT_TRUE(body.EnterArray('{', &end));
    std::string name;
    std::string type;
    ASSERT_TRUE(body.Align(8) && body.ReadString(&name) && body.ReadSignature(&type));
    EXPECT_EQ(type, "a(so)");
    // The Sessions value is stepped over whole using only its signature.
    ASSERT_TRUE(body.Skip(type));
    bool idle = false;
    ASSERT_TRUE(body.Align(8) && body.ReadString(&name) && body.ReadSignature(&type));
    EXPECT_EQ(name, "IdleHint");
    ASSERT_TRUE(body.ReadBool(&idle));
    EXPECT_TRUE(idle);
    // After the last entry the reader must sit exactly at the array's end.
    EXPECT_EQ(body.at(), end);
    ASSERT_TRUE(body.Skip("as"));
    EXPECT_EQ(body.at(), message.size());
  }
}

TEST(DbusWire, EveryShortenedMessageIsRefused) {
  const std::string message = Signal(false, ":1.7", "sa{sv}as", ManagerChanges);
  // Every size from the fixed header up to one byte short is refused.
  for (size_t size = DBUS_FIXED_HEADER; size < message.size(); ++size) {
    DbusHeader header;
    EXPECT_EQ(DbusHeaderParse(Bytes(message), size, &header), -1) << size;
  }
  // Reading the body of the whole message with its end moved in fails
  // somewhere, never reads past it.
  DbusHeader header;
  ASSERT_EQ(DbusHeaderParse(Bytes(message), message.size(), &header), 0);
  for (size_t size = header.bodyOffset; size < message.size(); ++size) {
    // The reader's limit is moved inside the body, though the bytes beyond it are still there.
    DbusReader body(Bytes(message), size, header.bodyOffset, false);
    std::string text;
    size_t end = 0;
    body.ReadString(&text);
    // Skipping the rest of the dict array's contents, or failing to enter it, must leave the
    // reader failed.
    if (body.EnterArray('{', &end)) body.Skip("a{sv}");
    body.Skip("as");
    EXPECT_FALSE(body.ok()) << size;
  }
}

TEST(DbusWire, RefusesMalformedValues) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* signature;
  };
  const Case cases[] = {
      {"a string without its terminator", std::string("\3\0\0\0abcd", 8), "s"},
      {"a string longer than the message", std::string("\xff\0\0\0abc\0", 8), "s"},
      {"a signature longer than the message",
       std::string("\x09"
                   "ab\0",
                   4),
       "g"},
      {"a boolean of 2", std::string("\2\0\0\0", 4), "b"},
      {"an array longer than the message", std::string("\x10\0\0\0\1\0\0\0", 8), "au"},
      {"a variant of an unknown type", std::string("\1z\0\0", 4), "v"},
      {"a variant holding two types", std::string("\2uu\0\1\0\0\0\1\0\0\0", 12), "v"},
      {"a variant nested too deep", Repeated(std::string("\1v\0", 3), 70), "v"},
      {"a struct never closed", std::string(16, '\0'), "(uu"},
      {"an unknown type", std::string(8, '\0'), "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is read from offset 0, where every alignment holds.
    DbusReader reader(Bytes(c.bytes), c.bytes.size(), 0, false);
    EXPECT_FALSE(reader.Skip(c.signature));
    EXPECT_FALSE(reader.ok());
  }
  // Seventy nested arrays exceed the nesting limit even though the data holds only zeros.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += 'a';
  deep += 'u';
  const std::string zeros(8, '\0');
  DbusReader reader(Bytes(zeros), zeros.size(), 0, false);
  EXPECT_FALSE(reader.Skip(deep));
}

TEST(DbusWire, RefusesWhatIsNotAMessage) {
  const std::string message = Signal(false, ":1.7", "sa{sv}as", ManagerChanges);
  std::string wrongOrder = message;
  // The first byte must be 'l' or 'B'.
  wrongOrder[0] = 'x';
  EXPECT_EQ(DbusMessageSize(Bytes(wrongOrder)), 0u);
  std::string wrongVersion = message;
  // Only protocol version 1 is accepted.
  wrongVersion[3] = 2;
  EXPECT_EQ(DbusMessageSize(Bytes(wrongVersion)), 0u);
  std::string huge = message;
  huge[7] = '\x7f';  // a body of about 2 GiB, past the format's limit
  EXPECT_EQ(DbusMessageSize(Bytes(huge)), 0u);
}

}  // namespace
