#include "integrity/codec.h"

#include "runtime/memory.h"

namespace {

bool HasAllCallbacks(const RkCodec* codec) {
  return codec->compressStart != nullptr && codec->compressStep != nullptr &&
         codec->compressFinish != nullptr && codec->decompressStart != nullptr &&
         codec->decompressStep != nullptr && codec->decompressFinish != nullptr;
}

RkCodecStartFn StartOf(const RkCodec* codec, int32_t direction) {
  return direction == RK_COMPRESS ? codec->compressStart : codec->decompressStart;
}

RkCodecStepFn StepOf(const RkCodecStream* stream) {
  return stream->direction == RK_COMPRESS ? stream->callbacks.compressStep
                                          : stream->callbacks.decompressStep;
}

RkCodecFinishFn FinishOf(const RkCodecStream* stream) {
  return stream->direction == RK_COMPRESS ? stream->callbacks.compressFinish
                                          : stream->callbacks.decompressFinish;
}

bool IsRunning(const RkCodecStream* stream) {
  return (stream->mark == RK_CODEC_RUNNING || stream->mark == RK_CODEC_FED) &&
         stream->state != nullptr;
}

void UnlockAndDestroy(Mutex* lock) {
  MutexUnlock(lock);
  MutexDestroy(lock);
}

// Ends a run whose finish callback has been called: the state goes, and so
// does the lock, which the caller holds.
void Release(RkCodecStream* stream) {
  stream->mark = RK_CODEC_FINISHED;
  stream->state = MemFree(stream->state);
  UnlockAndDestroy(&stream->lock);
}

}  // namespace

int RkCodecInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                int32_t direction, int32_t parameter, const void* context) {
  if (output == nullptr || stream == nullptr || codec == nullptr ||
      !HasAllCallbacks(codec) ||
      (direction != RK_COMPRESS && direction != RK_DECOMPRESS)) {
    return -1;
  }

  MutexLock(&stream->lock);
  if (stream->state != nullptr) {
    MutexUnlock(&stream->lock);
    return -2;
  }

  const bool outputWasReady = output->kind != 0;
  if (!outputWasReady && RkBufferInit(output, RK_CODEC_OUTPUT_STEP, RK_BUFFER_KIND,
                                      RK_CODEC_OUTPUT_STEP, nullptr, 0) != 0) {
    UnlockAndDestroy(&stream->lock);
    return -3;
  }

  stream->direction = direction;
  stream->parameter = parameter;
  const int started = StartOf(codec, direction)(stream, parameter, context);
  if (started != 0) {
    // Only a buffer prepared here is freed: one the caller filled before keeps
    // what it holds.
    if (!outputWasReady) RkBufferFree(output);
    UnlockAndDestroy(&stream->lock);
    return started;
  }

  stream->callbacks = *codec;
  stream->mark = RK_CODEC_RUNNING;
  MutexUnlock(&stream->lock);
  return 0;
}

int RkCodecStep(RkBuffer* output, RkCodecStream* stream, const void* input,
                uint64_t count) {
  if (output == nullptr || stream == nullptr || (input == nullptr && count > 0)) {
    return -1;
  }

  MutexLock(&stream->lock);
  if (!IsRunning(stream)) {
    MutexUnlock(&stream->lock);
    return -2;
  }
  const int stepped =
      StepOf(stream)(output, stream, static_cast<const uint8_t*>(input), count);
  stream->mark = stepped == 0 ? RK_CODEC_FED : RK_CODEC_FAILED;
  MutexUnlock(&stream->lock);
  return stepped;
}

int RkCodecEnd(RkBuffer* output, RkCodecStream* stream) {
  if (output == nullptr || stream == nullptr) return -1;

  MutexLock(&stream->lock);
  if (IsRunning(stream)) {
    const int finished = FinishOf(stream)(output, stream);
    if (finished != 0) {
      // The state goes at once: callers give up on a failed end, and a state
      // kept for a second end they never make would be lost memory. The mark
      // still asks for that end, which then only releases the lock.
      stream->mark = RK_CODEC_FAILED;
      stream->state = MemFree(stream->state);
      MutexUnlock(&stream->lock);
      return finished;
    }
    Release(stream);
    return 0;
  }
  if (stream->mark == RK_CODEC_FAILED) {
    // After a failed step the finish callback gets its chance to clean up;
    // its result no longer matters. After a failed finish or a misplaced end
    // there is no state left to clean.
    if (stream->state != nullptr) FinishOf(stream)(output, stream);
    Release(stream);
    return 0;
  }
  stream->mark = RK_CODEC_FAILED;
  MutexUnlock(&stream->lock);
  return -2;
}

int RkCompressInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                   int32_t parameter, const void* context) {
  return RkCodecInit(output, stream, codec, RK_COMPRESS, parameter, context);
}

int RkDecompressInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                     int32_t parameter, const void* context) {
  return RkCodecInit(output, stream, codec, RK_DECOMPRESS, parameter, context);
}

int RkCompress(RkBuffer* output, RkCodecStream* stream, const void* input,
               uint64_t count) {
  return RkCodecStep(output, stream, input, count);
}

int RkDecompress(RkBuffer* output, RkCodecStream* stream, const void* input,
                 uint64_t count) {
  return RkCodecStep(output, stream, input, count);
}

int RkCompressEnd(RkBuffer* output, RkCodecStream* stream) {
  return RkCodecEnd(output, stream);
}

int RkDecompressEnd(RkBuffer* output, RkCodecStream* stream) {
  return RkCodecEnd(output, stream);
}
