/*
 * Little-endian integers and doubles for the core's files. The writer appends to a growing byte
 * vector. The reader walks a fixed buffer with a cursor; once one read would pass the end, every
 * later read fails too, returning 0 or leaving its output untouched.
 */
#include <cstring>

#include "devcore/devcore_internal.h"
#include "runtime/bytes.h"

void ByteWriter::U32(uint32_t value) {
  uint8_t bytes[4];
  StoreLE32(bytes, value);
  Bytes(bytes, sizeof bytes);
}

void ByteWriter::U64(uint64_t value) {
  uint8_t bytes[8];
  StoreLE64(bytes, value);
  Bytes(bytes, sizeof bytes);
}

void ByteWriter::F64(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  U64(bits);
}

void ByteWriter::Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
}

bool ByteReader::Take(size_t size) {
  // Comparing with the bytes left, rather than computing at_ + size, means a huge size cannot wrap
  // around and pass.
  if (!ok_ || size > size_ - at_) ok_ = false;
  return ok_;
}

uint32_t ByteReader::U32() {
  if (!Take(4)) return 0;
  const uint32_t value = LoadLE32(data_ + at_);
  at_ += 4;
  return value;
}

uint64_t ByteReader::U64() {
  if (!Take(8)) return 0;
  const uint64_t value = LoadLE64(data_ + at_);
  at_ += 8;
  return value;
}

double ByteReader::F64() {
  const uint64_t bits = U64();
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void ByteReader::Bytes(void* out, size_t size) {
  if (!Take(size)) return;
  std::memcpy(out, data_ + at_, size);
  at_ += size;
}
