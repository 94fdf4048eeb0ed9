/*
 * Runs AES as a codec in ECB, CBC or CFB8 mode, chosen by the stream's parameter, for both
 * directions. Start checks the key, allocates a CipherState and stores it in the stream, expands
 * the key and loads the initialisation vector. Step sends input to GatherBlocks (ECB and CBC) or
 * FeedBack (CFB8), and both queue their results in an Output batch that appends to the caller's
 * buffer. The register and its waiting count live in the state between steps, so a portion may end
 * anywhere inside a block. Finish pads a short encrypted block or refuses a short decrypted one,
 * then wipes the state.
 */
#include "integrity/cipher.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "integrity/aes.h"
#include "runtime/memory.h"

namespace {

struct CipherState {
  uint8_t block[RK_AES_BLOCK];     // bytes gathered, or the CFB8 shift register
  uint8_t previous[RK_AES_BLOCK];  // previous ciphertext block (CBC decryption)
  uint32_t waiting;                // bytes gathered in block
  uint32_t keyBits;
  uint8_t roundKeys[RK_AES_ROUND_KEY_BYTES];
};
// With 16-byte blocks the two registers and two counters take 40 bytes, so the round keys take
// 240.
static_assert(sizeof(CipherState) == 280);

// Results are collected and appended a batch at a time.
constexpr uint32_t kBatch = 64 * RK_AES_BLOCK;

struct Output {
  RkBuffer* buffer;
  uint8_t bytes[kBatch];
  uint32_t used = 0;

  // Resets used even when the append fails, so a failed batch is dropped rather than sent again.
  bool Flush() {
    const bool appended = RkBufferAppend(buffer, bytes, used) == 0;
    used = 0;
    return appended;
  }
  bool Put(const uint8_t* data, uint32_t count) {
    // Flushes only when the new bytes would overflow the 1024-byte batch; every count passed here
    // is at most one block, so they always fit once flushed.
    if (used + count > kBatch && !Flush()) return false;
    std::memcpy(bytes + used, data, count);
    used += count;
    return true;
  }
  // The batch may hold plaintext, so it is wiped when Step returns.
  ~Output() { explicit_bzero(bytes, sizeof bytes); }
};

int Rounds(const CipherState* state) {
  // Gives 10, 12 or 14 rounds for 128, 192 or 256-bit keys, which are the values RkAesExpandKey
  // returns.
  return static_cast<int>(state->keyBits / 32 + 6);
}

CipherState* StateOf(RkCodecStream* stream) {
  return static_cast<CipherState*>(stream->state);
}

bool NeedsVector(int32_t mode) {
  return mode == RK_AES_CBC || mode == RK_AES_CFB8;
}

int Start(RkCodecStream* stream, int32_t mode, const void* context) {
  const auto* key = static_cast<const RkCipherKey*>(context);
  if (key == nullptr || key->key == nullptr) return -5;
  if (key->keyBits != 128 && key->keyBits != 192 && key->keyBits != 256) return -5;
  if (mode != RK_AES_ECB && !NeedsVector(mode)) return -5;
  if (NeedsVector(mode) && key->initialisationVector == nullptr) return -5;

  void* memory = MemAlloc(sizeof(CipherState), MEM_SECURE);
  if (memory == nullptr) memory = MemAlloc(sizeof(CipherState), MEM_NORMAL);
  if (memory == nullptr) return -3;
  auto* state = static_cast<CipherState*>(memory);

  state->keyBits = key->keyBits;
  RkAesExpandKey(state->roundKeys, key->key, key->keyBits);
  if (NeedsVector(mode)) {
    // In CBC decryption the vector is XORed into the first decrypted block, so it goes in
    // previous. In CBC encryption and in CFB8 it is the starting register.
    const bool chainsCiphertext =
        mode == RK_AES_CBC && stream->direction == RK_DECOMPRESS;
    std::memcpy(chainsCiphertext ? state->previous : state->block,
                key->initialisationVector, RK_AES_BLOCK);
  }
  stream->state = state;
  return 0;
}

// Transforms the completed block register and queues the result.
bool EmitBlock(CipherState* state, bool encrypting, bool chained, Output* out) {
  if (encrypting) {
    // In CBC the encrypted block stays in the register and becomes the chaining value that the
    // next plaintext is XORed into.
    RkAesEncryptBlock(state->block, state->roundKeys, Rounds(state));
    state->waiting = 0;
    return out->Put(state->block, RK_AES_BLOCK);
  }
  uint8_t ciphertext[RK_AES_BLOCK];
  // The ciphertext has to be kept before it is decrypted in place, because it becomes previous for
  // the next block.
  std::memcpy(ciphertext, state->block, RK_AES_BLOCK);
  RkAesDecryptBlock(state->block, state->roundKeys, Rounds(state));
  if (chained) {
    for (uint32_t i = 0; i < RK_AES_BLOCK; ++i) state->block[i] ^= state->previous[i];
    std::memcpy(state->previous, ciphertext, RK_AES_BLOCK);
  }
  state->waiting = 0;
  const bool put = out->Put(state->block, RK_AES_BLOCK);
  // The register now holds plaintext, so it is wiped once the bytes are queued.
  explicit_bzero(state->block, RK_AES_BLOCK);
  return put;
}

// ECB and CBC: gather into the register, emitting every completed block. In
// CBC encryption the register holds the previous ciphertext block, so input
// is combined into it rather than copied.
bool GatherBlocks(CipherState* state, int32_t mode, bool encrypting, const uint8_t* input,
                  uint64_t count, Output* out) {
  const bool chained = mode == RK_AES_CBC;
  const bool combines = chained && encrypting;
  for (uint64_t i = 0; i < count; ++i) {
    if (combines) {
      // XORing plaintext into the previous ciphertext (or the vector) puts CBC chaining into the
      // gather step, so EmitBlock only has to encrypt.
      state->block[state->waiting] ^= input[i];
    } else {
      state->block[state->waiting] = input[i];
    }
    if (++state->waiting == RK_AES_BLOCK && !EmitBlock(state, encrypting, chained, out)) {
      return false;
    }
  }
  return true;
}

// CFB8: each byte is combined with the first byte of the encrypted register,
// and the ciphertext byte is shifted into the register from the right.
bool FeedBack(CipherState* state, bool encrypting, const uint8_t* input, uint64_t count,
              Output* out) {
  uint8_t keystream[RK_AES_BLOCK];
  bool put = true;
  for (uint64_t i = 0; i < count && put; ++i) {
    std::memcpy(keystream, state->block, RK_AES_BLOCK);
    RkAesEncryptBlock(keystream, state->roundKeys, Rounds(state));
    const uint8_t result = static_cast<uint8_t>(input[i] ^ keystream[0]);
    // The register always takes the ciphertext byte: the output when encrypting and the input when
    // decrypting, so both directions keep the same register.
    const uint8_t ciphertext = encrypting ? result : input[i];
    std::memmove(state->block, state->block + 1, RK_AES_BLOCK - 1);
    state->block[RK_AES_BLOCK - 1] = ciphertext;
    put = out->Put(&result, 1);
  }
  explicit_bzero(keystream, sizeof keystream);
  return put;
}

int Step(RkBuffer* output, RkCodecStream* stream, const uint8_t* input, uint64_t count) {
  CipherState* state = StateOf(stream);
  const bool encrypting = stream->direction == RK_COMPRESS;
  Output out{output, {}};
  const bool fed =
      stream->parameter == RK_AES_CFB8
          ? FeedBack(state, encrypting, input, count, &out)
          : GatherBlocks(state, stream->parameter, encrypting, input, count, &out);
  // A stepping failure and a failed final flush both give -3.
  return fed && out.Flush() ? 0 : -3;
}

int Finish(RkBuffer* output, RkCodecStream* stream) {
  CipherState* state = StateOf(stream);
  int result = 0;
  if (state->waiting > 0) {
    if (stream->direction == RK_DECOMPRESS) {
      result = -4;
    } else {
      uint8_t padding[RK_AES_BLOCK] = {};
      const uint32_t missing = RK_AES_BLOCK - state->waiting;
      // Example: 5 bytes waiting leaves 11 missing, so padding holds ten zeros and then 11.
      // Feeding those 11 bytes through Step completes the block and emits it.
      padding[missing - 1] = static_cast<uint8_t>(missing);
      result = Step(output, stream, padding, missing);
    }
  }
  // The codec layer MemFrees the state itself after this returns, so the wipe here is the only
  // clearing of the round keys.
  explicit_bzero(state, sizeof *state);
  return result;
}

}  // namespace

// Each callback reads the direction from the stream, so one set of three fills both directions.
const RkCodec RkCodecAES = {Start, Step, Finish, Start, Step, Finish};

int RkCipherInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                 int32_t direction, int32_t mode, const uint8_t* key, uint32_t keyBits,
                 const uint8_t* initialisationVector) {
  // The key record lives only during this call, and Start only reads it.
  const RkCipherKey cipherKey = {key, keyBits, initialisationVector};
  return RkCodecInit(output, stream, codec, direction, mode, &cipherKey);
}
