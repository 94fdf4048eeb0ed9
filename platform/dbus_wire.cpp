/*
 * Encodes method calls into the D-Bus wire format and reads messages back out. DbusCallEncode
 * builds the body first so its length is known. It then writes the fixed header with a zero
 * placeholder for the fields' length, appends each header field at 8-byte alignment counted from
 * the message's own start, patches that length and appends the body. On the reading side,
 * DbusMessageSize frames a message from its first 16 bytes. DbusHeaderParse walks the header
 * fields with a DbusReader bounded at their end. Every DbusReader method checks offsets against
 * size_ and latches ok_ false on the first failure.
 */
#include "platform/dbus_wire.h"

#include <cstring>

namespace {

// The largest message the D-Bus protocol allows.
constexpr uint64_t kMessageMax = uint64_t{1} << 27;
// The deepest nesting of containers the D-Bus protocol allows.
constexpr int kDepthMax = 64;

// Header field codes of the protocol.
constexpr uint8_t kFieldPath = 1;
constexpr uint8_t kFieldInterface = 2;
constexpr uint8_t kFieldMember = 3;
constexpr uint8_t kFieldReplySerial = 5;
constexpr uint8_t kFieldDestination = 6;
constexpr uint8_t kFieldSender = 7;
constexpr uint8_t kFieldSignature = 8;

// Rounds up to a multiple: Aligned(13, 8) is 16, Aligned(16, 8) stays 16.
size_t Aligned(size_t at, size_t alignment) {
  return (at + alignment - 1) / alignment * alignment;
}

// Alignment is counted from base, not from the string's start, so a message appended after other
// bytes is still aligned to itself.
void Pad(std::string* out, size_t base, size_t alignment) {
  out->resize(base + Aligned(out->size() - base, alignment), '\0');
}

void PutU32(std::string* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// The length excludes the terminator; copying length + 1 bytes writes the NUL as well.
void PutString(std::string* out, size_t base, const char* text) {
  Pad(out, base, 4);
  const size_t length = std::strlen(text);
  PutU32(out, static_cast<uint32_t>(length));
  out->append(text, length + 1);
}

// Each field is the code byte, then a variant: signature length 1, the type character and a NUL,
// then the value. A signature value has a one-byte length and needs no padding.
void PutField(std::string* out, size_t base, uint8_t code, char type, const char* value) {
  Pad(out, base, 8);
  out->push_back(static_cast<char>(code));
  out->append({'\1', type, '\0'});
  if (type == 'g') {
    out->push_back(static_cast<char>(std::strlen(value)));
    out->append(value, std::strlen(value) + 1);
  } else {
    PutString(out, base, value);
  }
}

// big reverses which byte is least significant: bytes 01 02 03 04 read as 0x04030201
// little-endian, 0x01020304 big-endian.
uint32_t U32At(const uint8_t* data, bool big) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(data[big ? 3 - i : i]) << (8 * i);
  }
  return value;
}

// The alignment of values of the type that begins a signature.
size_t AlignmentOf(char type) {
  // The '\0' check is needed because strchr matches the terminator itself.
  const auto in = [type](const char* types) {
    return type != '\0' && std::strchr(types, type) != nullptr;
  };
  if (in("ygv")) return 1;
  if (in("nq")) return 2;
  if (in("xtd({")) return 8;
  return 4;
}

// The index just past the single complete type that starts at i, or npos
// when the signature ends inside it or nests too deep.
size_t TypeEnd(const std::string& signature, size_t i, int depth) {
  // Each array or container level adds one to depth, so very deep signatures end the recursion.
  if (depth > kDepthMax || i >= signature.size()) return std::string::npos;
  const char type = signature[i++];
  // An array is its element type, so the walk continues at the element.
  if (type == 'a') return TypeEnd(signature, i, depth + 1);
  if (type != '(' && type != '{') return i;
  const char close = type == '(' ? ')' : '}';
  while (i < signature.size() && signature[i] != close) {
    i = TypeEnd(signature, i, depth + 1);
    if (i == std::string::npos) return i;
  }
  // Running out before the closing character means the container never closes.
  return i < signature.size() ? i + 1 : std::string::npos;
}

}  // namespace

void DbusCallEncode(std::string* out, const DbusCall& call, uint32_t serial) {
  const size_t base = out->size();
  std::string body;
  const char* signature = call.signature != nullptr ? call.signature : "";
  // At most two arguments are written: one per signature character, stopping at the signature's
  // end.
  for (size_t i = 0; signature[i] != '\0' && i < 2; ++i) {
    // The body is padded from its own start, which is 8-aligned in the message.
    PutString(&body, 0, call.args[i] != nullptr ? call.args[i] : "");
  }
  // 'l' marks little-endian; then the message type, zero flags and protocol version 1.
  out->append({'l', static_cast<char>(DBUS_METHOD_CALL), '\0', '\1'});
  PutU32(out, static_cast<uint32_t>(body.size()));
  PutU32(out, serial);
  PutU32(out, 0);  // the fields' length, filled in below
  const size_t fields = out->size();
  PutField(out, base, kFieldPath, 'o', call.path);
  PutField(out, base, kFieldInterface, 's', call.interface);
  PutField(out, base, kFieldMember, 's', call.member);
  PutField(out, base, kFieldDestination, 's', call.destination);
  if (signature[0] != '\0') PutField(out, base, kFieldSignature, 'g', signature);
  const uint32_t fieldsSize = static_cast<uint32_t>(out->size() - fields);
  // Writes the fields' length little-endian into the four placeholder bytes.
  for (int i = 0; i < 4; ++i) {
    (*out)[fields - 4 + i] = static_cast<char>((fieldsSize >> (8 * i)) & 0xff);
  }
  // The body starts 8-aligned even when it is empty.
  Pad(out, base, 8);
  out->append(body);
}

uint64_t DbusMessageSize(const uint8_t* data) {
  if (data[0] != 'l' && data[0] != 'B') return 0;
  if (data[3] != 1) return 0;
  const bool big = data[0] == 'B';
  const uint64_t body = U32At(data + 4, big);
  const uint64_t fields = U32At(data + 12, big);
  // For example, fields of 100 bytes give 16 + 100 = 116, aligned to 120; a 30-byte body makes
  // 150.
  const uint64_t size = Aligned(DBUS_FIXED_HEADER + fields, 8) + body;
  return size <= kMessageMax ? size : 0;
}

int DbusHeaderParse(const uint8_t* data, size_t size, DbusHeader* out) {
  // The size check comes first so the fixed header is present before it is read. Requiring an
  // exact size match also keeps fieldsEnd within size.
  if (size < DBUS_FIXED_HEADER || DbusMessageSize(data) != size) return -1;
  *out = DbusHeader{};
  out->bigEndian = data[0] == 'B';
  out->type = data[1];
  out->serial = U32At(data + 8, out->bigEndian);
  const size_t fieldsEnd = DBUS_FIXED_HEADER + U32At(data + 12, out->bigEndian);
  // The reader is bounded at the fields' end, so no field can run into the body.
  DbusReader reader(data, fieldsEnd, DBUS_FIXED_HEADER, out->bigEndian);
  while (reader.ok() && reader.at() < fieldsEnd) {
    std::string type;
    uint8_t code = 0;
    if (!reader.Align(8) || reader.at() >= fieldsEnd) return -1;
    code = data[reader.at()];
    // The value reader starts just past the code byte, at the variant's signature.
    DbusReader value(data, fieldsEnd, reader.at() + 1, out->bigEndian);
    // Only single-character variant types are accepted in header fields.
    if (!value.ReadSignature(&type) || type.size() != 1) return -1;
    std::string* text = code == kFieldPath        ? &out->path
                        : code == kFieldInterface ? &out->interface
                        : code == kFieldMember    ? &out->member
                        : code == kFieldSender    ? &out->sender
                        : code == kFieldSignature ? &out->signature
                                                  : nullptr;
    if (code == kFieldReplySerial && type == "u") {
      if (!value.Align(4) || value.at() + 4 > fieldsEnd) return -1;
      out->replySerial = U32At(data + value.at(), out->bigEndian);
      // Skip moves the value reader past the four bytes just read.
      value.Skip(type);
    } else if (text != nullptr && (type == "s" || type == "o")) {
      value.ReadString(text);
    } else if (text != nullptr && type == "g") {
      value.ReadSignature(text);
    } else {
      // Unknown codes, and known codes with an unexpected type, are stepped over by their type.
      value.Skip(type);
    }
    if (!value.ok()) return -1;
    // The field parsed; the outer reader continues from where the value ended.
    reader = value;
  }
  if (!reader.ok()) return -1;
  // The body starts at the next 8-byte boundary after the fields and runs to the message's end.
  out->bodyOffset = Aligned(fieldsEnd, 8);
  out->bodySize = size - out->bodyOffset;
  return 0;
}

bool DbusReader::Align(size_t alignment) {
  const size_t next = Aligned(at_, alignment);
  // Padding that would pass the end fails, and so does any read after an earlier failure.
  if (!ok_ || next > size_) return Fail();
  at_ = next;
  return true;
}

bool DbusReader::ReadU32(uint32_t* out) {
  // Comparing size_ - at_ rather than at_ + 4 cannot overflow, because at_ never passes size_.
  if (!Align(4) || size_ - at_ < 4) return Fail();
  *out = U32At(data_ + at_, big_);
  at_ += 4;
  return true;
}

bool DbusReader::ReadString(std::string* out) {
  uint32_t length = 0;
  // Even a length of 0xffffffff is refused by the subtraction, and the byte after the text must be
  // the terminator.
  if (!ReadU32(&length) || size_ - at_ <= length || data_[at_ + length] != '\0') {
    return Fail();
  }
  out->assign(reinterpret_cast<const char*>(data_ + at_), length);
  at_ += length + 1;
  return true;
}

bool DbusReader::ReadSignature(std::string* out) {
  if (!ok_ || at_ >= size_) return Fail();
  const size_t length = data_[at_];
  // at_ < size_ has been checked, so size_ - at_ - 1 cannot wrap.
  if (size_ - at_ - 1 <= length || data_[at_ + 1 + length] != '\0') return Fail();
  out->assign(reinterpret_cast<const char*>(data_ + at_ + 1), length);
  // Advances past the length byte, the characters and the NUL.
  at_ += length + 2;
  return true;
}

bool DbusReader::ReadBool(bool* out) {
  uint32_t value = 0;
  if (!ReadU32(&value) || value > 1) return Fail();
  *out = value == 1;
  return true;
}

bool DbusReader::EnterArray(char elementType, size_t* end) {
  uint32_t length = 0;
  // The padding to the element's alignment comes after the length even for an empty array, as the
  // format lays it out.
  if (!ReadU32(&length) || !Align(AlignmentOf(elementType))) return Fail();
  if (size_ - at_ < length) return Fail();
  *end = at_ + length;
  return true;
}

bool DbusReader::Skip(const std::string& signature) {
  size_t i = 0;
  if (!SkipType(signature, &i, 0)) return false;
  // Leftover characters mean the signature held more than one complete type.
  return i == signature.size() || Fail();
}

bool DbusReader::SkipType(const std::string& signature, size_t* i, int depth) {
  if (!ok_ || depth > kDepthMax || *i >= signature.size()) return Fail();
  const char type = signature[(*i)++];
  // Fixed-width types have a width equal to their alignment: 2, 4 or 8 bytes.
  if (type != '\0' && std::strchr("nqxtdiuh", type) != nullptr) {
    const size_t width = AlignmentOf(type);
    if (!Align(width) || size_ - at_ < width) return Fail();
    at_ += width;
    return true;
  }
  std::string text;
  switch (type) {
    case 'y':
      if (at_ >= size_) return Fail();
      ++at_;
      return true;
    case 'b': {
      bool value = false;
      return ReadBool(&value);
    }
    case 's':
    case 'o':
      return ReadString(&text);
    case 'g':
      return ReadSignature(&text);
    case 'v': {
      size_t inner = 0;
      // The variant's own signature must hold exactly one complete type, read one level deeper.
      if (!ReadSignature(&text) || !SkipType(text, &inner, depth + 1)) return false;
      return inner == text.size() || Fail();  // a variant holds one value
    }
    case 'a': {
      if (*i >= signature.size()) return Fail();
      size_t end = 0;
      if (!EnterArray(signature[*i], &end)) return false;
      // The elements need not be looked at: the length says where they end.
      *i = TypeEnd(signature, *i, depth + 1);
      if (*i == std::string::npos) return Fail();
      at_ = end;
      return true;
    }
    case '(':
    case '{': {
      // Structs and dict entries start on an 8-byte boundary.
      if (!Align(8)) return false;
      const char close = type == '(' ? ')' : '}';
      while (*i < signature.size() && signature[*i] != close) {
        if (!SkipType(signature, i, depth + 1)) return false;
      }
      // The signature ended before the closing character.
      if (*i >= signature.size()) return Fail();
      ++*i;
      return true;
    }
    default:
      return Fail();
  }
}
