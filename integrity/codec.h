// Codec runs: a transformation over data that arrives in portions.
//
// A codec is a table of six callbacks (start, step and finish, once for each
// direction); a new codec is a new table. RK_COMPRESS also stands for encoding
// and encryption, RK_DECOMPRESS for decoding and decryption.
//
// The caller owns the RkCodecStream record and the output RkBuffer and
// zero-fills both before RkCodecInit. Calling order: RkCodecInit, any number of
// RkCodecStep, RkCodecEnd, then read the output buffer and RkBufferFree it.
// After a failed step RkCodecEnd must still be called: it then only releases
// the run. A finished stream (mark 44) must be zero-filled for a new run.
//
// The start callback stores the codec's state in the stream (allocated with
// MemAlloc, or nothing left behind on failure); the layer MemFrees it when the
// run ends, after the finish callback has wiped or released what the state
// holds. The finish callback is called exactly once for every run that
// started, also after a failed step, and must clean up even when it fails.
//
// Each stream carries a lock that is held for the whole of every start, step
// and end, so that one stream may be driven from several threads without two
// calls overlapping. It is created on first use and destroyed when the run
// ends or fails to start.
//
// Codes common to the codecs: -2 no memory for the state (where a codec says
// so) or wrong stream state; -3 no memory or the output buffer could not grow;
// -4 the codec itself failed; -5 a bad parameter. A failed run keeps its
// output buffer as it was; the caller frees it.
#pragma once

#include <cstdint>

#include "integrity/buffer.h"
#include "runtime/process.h"

inline constexpr int32_t RK_COMPRESS = 179;
inline constexpr int32_t RK_DECOMPRESS = 199;

// Values of RkCodecStream::mark.
inline constexpr uint32_t RK_CODEC_RUNNING = 42;
inline constexpr uint32_t RK_CODEC_FED = 43;
inline constexpr uint32_t RK_CODEC_FINISHED = 44;
inline constexpr uint32_t RK_CODEC_FAILED = 45;

// The initial capacity and growth step of an output buffer that RkCodecInit
// prepares.
inline constexpr uint64_t RK_CODEC_OUTPUT_STEP = 4096;

struct RkCodecStream;

// Stores the codec's state in stream->state; 0 or a negative code. The
// stream's direction and parameter are already recorded when it is called.
using RkCodecStartFn = int (*)(RkCodecStream* stream, int32_t parameter,
                               const void* context);
// Appends all the output it can produce from count input bytes; 0 or a
// negative code. A zero count may come with missing input.
using RkCodecStepFn = int (*)(RkBuffer* output, RkCodecStream* stream,
                              const uint8_t* input, uint64_t count);
// Appends the remaining output and releases what the state holds; 0 or a
// negative code.
using RkCodecFinishFn = int (*)(RkBuffer* output, RkCodecStream* stream);

struct RkCodec {
  RkCodecStartFn compressStart;
  RkCodecStepFn compressStep;
  RkCodecFinishFn compressFinish;
  RkCodecStartFn decompressStart;
  RkCodecStepFn decompressStep;
  RkCodecFinishFn decompressFinish;
};

struct RkCodecStream {
  uint32_t mark;      // 0, then RK_CODEC_RUNNING .. RK_CODEC_FAILED
  int32_t parameter;  // the codec parameter given at the start
  int32_t direction;  // RK_COMPRESS or RK_DECOMPRESS
  void* state;        // the codec's own, from its start callback
  RkCodec callbacks;  // recorded once the start succeeded
  Mutex lock;
};

// Starts a run of codec in direction with parameter; context is handed to the
// start callback (it may be missing). The output buffer is prepared as kind 1
// with capacity and step RK_CODEC_OUTPUT_STEP unless it is already
// initialised, in which case output is appended to what it holds.
// 0; -1 a missing argument or callback, or a direction other than RK_COMPRESS
// and RK_DECOMPRESS; -2 the stream already has codec state; -3 the output
// buffer cannot be prepared; else the start callback's code (an output buffer
// prepared here is then freed again; one the caller had prepared is left).
int RkCodecInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                int32_t direction, int32_t parameter, const void* context);

// Feeds count input bytes (input may be missing when count is 0). 0; -1 a
// missing argument; -2 the stream is not running; else the step callback's
// code, after which the stream is failed.
int RkCodecStep(RkBuffer* output, RkCodecStream* stream, const void* input,
                uint64_t count);

// Finishes the run and releases its state. 0; -1 a missing argument; -2 the
// stream is not running; else the finish callback's code, after which the
// state is gone, the stream is failed and a further RkCodecEnd releases the
// rest (and returns 0). After a failed step it only releases (and returns 0).
int RkCodecEnd(RkBuffer* output, RkCodecStream* stream);

// The same operations under the names that callers' messages report.
int RkCompressInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                   int32_t parameter, const void* context);
int RkDecompressInit(RkBuffer* output, RkCodecStream* stream, const RkCodec* codec,
                     int32_t parameter, const void* context);
int RkCompress(RkBuffer* output, RkCodecStream* stream, const void* input,
               uint64_t count);
int RkDecompress(RkBuffer* output, RkCodecStream* stream, const void* input,
                 uint64_t count);
int RkCompressEnd(RkBuffer* output, RkCodecStream* stream);
int RkDecompressEnd(RkBuffer* output, RkCodecStream* stream);
