#include "integrity/bzip2_codec.h"

#include <bzlib.h>

#include "runtime/memory.h"

namespace {

constexpr unsigned kOutputArea = 65536;
// The library counts input in unsigned int; larger steps go in portions.
constexpr uint64_t kMaxPortion = uint64_t{1} << 30;

struct BzipState {
  bz_stream library;  // zero-filled, so the library uses its own allocators
  bool streamEnded;   // decompression: the end of the stream has been seen
  char area[kOutputArea];
};

BzipState* StateOf(RkCodecStream* stream) {
  return static_cast<BzipState*>(stream->state);
}

// Runs one library call over a fresh output area and appends what it made.
// The library's result, or BZ_MEM_ERROR when the output cannot grow.
template <typename Call>
int RunOnce(RkBuffer* output, BzipState* state, Call call) {
  state->library.next_out = state->area;
  state->library.avail_out = kOutputArea;
  const int result = call(&state->library);
  const uint64_t produced = kOutputArea - state->library.avail_out;
  if (RkBufferAppend(output, state->area, produced) != 0) return BZ_MEM_ERROR;
  return result;
}

void SetInput(BzipState* state, const uint8_t* input, uint64_t count) {
  // The library does not write through next_in.
  state->library.next_in = const_cast<char*>(reinterpret_cast<const char*>(input));
  state->library.avail_in = static_cast<unsigned>(count);
}

int CodeOf(int libraryResult) {
  return libraryResult == BZ_MEM_ERROR ? -3 : -4;
}

int CompressStart(RkCodecStream* stream, int32_t blockSize, const void*) {
  if (blockSize < 1 || blockSize > 9) return -5;
  auto* state = static_cast<BzipState*>(MemAlloc(sizeof(BzipState), MEM_NORMAL));
  if (state == nullptr) return -3;
  const int started = BZ2_bzCompressInit(&state->library, blockSize, 0, 0);
  if (started != BZ_OK) {
    MemFree(state);
    return CodeOf(started);
  }
  stream->state = state;
  return 0;
}

int CompressStep(RkBuffer* output, RkCodecStream* stream, const uint8_t* input,
                 uint64_t count) {
  BzipState* state = StateOf(stream);
  while (count > 0) {
    const uint64_t portion = count < kMaxPortion ? count : kMaxPortion;
    SetInput(state, input, portion);
    while (state->library.avail_in > 0) {
      const int result =
          RunOnce(output, state, [](bz_stream* s) { return BZ2_bzCompress(s, BZ_RUN); });
      if (result != BZ_RUN_OK) return CodeOf(result);
    }
    input += portion;
    count -= portion;
  }
  return 0;
}

int CompressFinish(RkBuffer* output, RkCodecStream* stream) {
  BzipState* state = StateOf(stream);
  int result = BZ_FINISH_OK;
  while (result == BZ_FINISH_OK) {
    result =
        RunOnce(output, state, [](bz_stream* s) { return BZ2_bzCompress(s, BZ_FINISH); });
  }
  // The compressor is ended whatever happened, so that a failed run leaks
  // nothing of the library's memory.
  const int ended = BZ2_bzCompressEnd(&state->library);
  if (result != BZ_STREAM_END) return CodeOf(result);
  return ended == BZ_OK ? 0 : -4;
}

int DecompressStart(RkCodecStream* stream, int32_t, const void*) {
  auto* state = static_cast<BzipState*>(MemAlloc(sizeof(BzipState), MEM_NORMAL));
  if (state == nullptr) return -2;
  const int started = BZ2_bzDecompressInit(&state->library, 0, 0);
  if (started != BZ_OK) {
    MemFree(state);
    return CodeOf(started);
  }
  stream->state = state;
  return 0;
}

// Feeds one portion and drains the decompressor: it may hold output for input
// it has already consumed, so the portion is done only when its input is used
// up and the output area was not filled.
int DecompressPortion(RkBuffer* output, BzipState* state, const uint8_t* input,
                      uint64_t count) {
  SetInput(state, input, count);
  for (;;) {
    const int result = RunOnce(output, state, BZ2_bzDecompress);
    if (result == BZ_STREAM_END) {
      state->streamEnded = true;
      return 0;
    }
    if (result != BZ_OK) return CodeOf(result);
    if (state->library.avail_in == 0 && state->library.avail_out > 0) return 0;
  }
}

int DecompressStep(RkBuffer* output, RkCodecStream* stream, const uint8_t* input,
                   uint64_t count) {
  BzipState* state = StateOf(stream);
  while (count > 0 && !state->streamEnded) {
    const uint64_t portion = count < kMaxPortion ? count : kMaxPortion;
    const int fed = DecompressPortion(output, state, input, portion);
    if (fed != 0) return fed;
    input += portion;
    count -= portion;
  }
  return 0;
}

int DecompressFinish(RkBuffer*, RkCodecStream* stream) {
  BzipState* state = StateOf(stream);
  if (BZ2_bzDecompressEnd(&state->library) != BZ_OK) return -4;
  return state->streamEnded ? 0 : -4;
}

}  // namespace

const RkCodec RkCodecBzip2 = {CompressStart,   CompressStep,   CompressFinish,
                              DecompressStart, DecompressStep, DecompressFinish};
