// Pieces shared by the digest algorithms behind integrity/hash.h; not part of
// the library's interface.
//
// MD5 and SHA-1 both cut their input into 64-byte blocks, keep a 64-bit byte
// count and pad the same way, differing only in the order of the length
// bytes. Their contexts are plain records, so the combined digest holds one of
// each side by side.
#pragma once

#include <cstdint>
#include <cstring>

#include "integrity/hash.h"
#include "runtime/bytes.h"

// The record's working state of size bytes, from MEM_SECURE memory when there
// is any, else ordinary memory. Nothing (and the mark set to RK_HASH_FAILED)
// when no memory is left.
void* HashStateAlloc(RkHash* hash, uint64_t size);

// Fills size bytes of the record's state with zeros.
void HashStateWipe(RkHash* hash, uint64_t size);

// Invariant: count % 64 bytes of a partial block wait in block.
struct BlockBuffer {
  uint64_t count;  // bytes fed so far
  uint8_t block[64];
};

// Feeds data through the buffer; compress(blocks, n) consumes n whole
// 64-byte blocks, taken straight from data when no partial block waits.
template <typename Compress>
void BlockFeed(BlockBuffer* b, const uint8_t* data, uint64_t length, Compress compress) {
  uint64_t used = b->count % 64;
  b->count += length;
  if (used != 0) {
    uint64_t take = 64 - used < length ? 64 - used : length;
    std::memcpy(b->block + used, data, take);
    data += take;
    length -= take;
    if (used + take < 64) return;
    compress(b->block, 1);
  }
  if (length >= 64) {
    compress(data, length / 64);
    data += length - length % 64;
    length %= 64;
  }
  if (length != 0) std::memcpy(b->block, data, length);
}

// Appends the padding: 0x80, zeros up to 56 mod 64, then the length in bits
// as 64 bits, least significant byte first unless bigEndian.
template <typename Compress>
void BlockPad(BlockBuffer* b, bool bigEndian, Compress compress) {
  uint64_t bits = b->count * 8;
  uint64_t used = b->count % 64;
  b->block[used++] = 0x80;
  if (used > 56) {
    std::memset(b->block + used, 0, 64 - used);
    compress(b->block, 1);
    used = 0;
  }
  std::memset(b->block + used, 0, 56 - used);
  if (bigEndian) {
    StoreBE64(b->block + 56, bits);
  } else {
    StoreLE64(b->block + 56, bits);
  }
  compress(b->block, 1);
}

struct Md5Context {
  uint32_t chain[4];
  BlockBuffer buffer;
};

void Md5Start(Md5Context* c);
void Md5Feed(Md5Context* c, const uint8_t* data, uint64_t length);
void Md5Finish(Md5Context* c, uint8_t out[16]);

struct Sha1Context {
  uint32_t chain[5];
  BlockBuffer buffer;
};

void Sha1Start(Sha1Context* c);
void Sha1Feed(Sha1Context* c, const uint8_t* data, uint64_t length);
void Sha1Finish(Sha1Context* c, uint8_t out[20]);

// The SHA-1 block functions, exposed so that tests can hold the two against
// each other. The accelerated one uses the processor's SHA instructions and
// may be called only when Sha1HasAcceleration says the processor has them.
void Sha1CompressPortable(uint32_t chain[5], const uint8_t* blocks, uint64_t count);
void Sha1CompressAccelerated(uint32_t chain[5], const uint8_t* blocks, uint64_t count);
bool Sha1HasAcceleration();
