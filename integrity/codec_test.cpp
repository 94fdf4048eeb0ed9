/*
 * Tests the codec layer's generic calls (RkCodecInit, RkCodecStep, RkCodecEnd and the compress and
 * decompress wrappers) against a probe codec whose callbacks count their calls, record their
 * arguments and return whatever failure a test injects. SetUp points the global probe at the
 * fixture's own record, and TearDown frees the output buffer, so each test begins with zero-filled
 * output and stream records. A successful step appends its tag letter and its input, and a
 * successful finish appends "!", so the output string traces the calls the layer made, in order.
 * The tests check status codes, the stream's mark through a run, what each failure releases, and
 * that concurrent steps are serialised.
 */
#include "integrity/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/memory.h"

namespace {

// A codec that records its calls and fails on demand. Compression emits "C"
// and the input, decompression "D" and the input, each finish "!".
struct Probe {
  // Codes the callbacks return instead of doing their work when nonzero; a test sets one to make
  // the layer meet a failing codec.
  int startResult = 0;
  int stepResult = 0;
  int finishResult = 0;
  // Call counters; Start and Finish count even when they fail, so tests can see whether the layer
  // called them at all.
  int starts = 0;
  int steps = 0;
  int finishes = 0;
  int32_t parameter = 0;
  const void* context = nullptr;
  int32_t directionAtStart = 0;
  // Number of steps executing right now; it is atomic because the thread test increments it from
  // several threads at once.
  std::atomic<int> inside{0};
  bool overlapped = false;
};
// Callbacks receive no pointer to the test, so they reach its record through this global, which is
// valid only between SetUp and TearDown.
Probe* probe = nullptr;

// Shared by both directions; it captures stream->direction at entry, which lets a test show that
// the layer sets the direction before calling start.
int Start(RkCodecStream* stream, int32_t parameter, const void* context) {
  ++probe->starts;
  probe->parameter = parameter;
  probe->context = context;
  probe->directionAtStart = stream->direction;
  if (probe->startResult != 0) return probe->startResult;
  stream->state = MemAlloc(16, MEM_NORMAL);
  return stream->state != nullptr ? 0 : -3;
}

// fetch_add returns the previous count, so a nonzero value means another step was still inside;
// the yield widens that window so missing serialisation would show up.
int Step(RkBuffer* output, const uint8_t* input, uint64_t count, char tag) {
  if (probe->inside.fetch_add(1) != 0) probe->overlapped = true;
  ++probe->steps;
  std::this_thread::yield();
  int result = probe->stepResult;
  // Appends only when no failure is injected, so a failed step leaves the output unchanged, which
  // the expected "Ca" later relies on.
  if (result == 0 && (RkBufferAppend(output, &tag, 1) != 0 ||
                      RkBufferAppend(output, input, count) != 0)) {
    result = -3;
  }
  probe->inside.fetch_sub(1);
  return result;
}

// The two step callbacks differ only in their tag, so the output shows which direction the layer
// dispatched to.
int CompressStep(RkBuffer* output, RkCodecStream*, const uint8_t* input, uint64_t count) {
  return Step(output, input, count, 'C');
}
int DecompressStep(RkBuffer* output, RkCodecStream*, const uint8_t* input,
                   uint64_t count) {
  return Step(output, input, count, 'D');
}
int Finish(RkBuffer* output, RkCodecStream*) {
  ++probe->finishes;
  if (probe->finishResult != 0) return probe->finishResult;
  return RkBufferAppend(output, "!", 1) == 0 ? 0 : -3;
}

// Slots are start, step and finish for compression, then the same for decompression; Start and
// Finish serve both.
const RkCodec kProbeCodec = {Start, CompressStep, Finish, Start, DecompressStep, Finish};

class CodecLayer : public testing::Test {
 protected:
  void SetUp() override { probe = &record; }
  void TearDown() override {
    RkBufferFree(&output);
    probe = nullptr;
  }
  // Gives an empty string while the buffer holds no data, as after a failed init has released a
  // buffer it prepared.
  std::string Output() {
    const uint8_t* data = RkBufferData(&output);
    return data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(data),
                                         RkBufferLength(&output));
  }

  Probe record;
  RkBuffer output{};
  RkCodecStream stream{};
};

// Null pointers, a codec with a missing callback, and direction values other than RK_COMPRESS and
// RK_DECOMPRESS (180 and 0 here) are all refused with -1 before start runs, leaving the stream and
// the buffer untouched.
TEST_F(CodecLayer, InitRefusesMissingArgumentsAndOtherDirections) {
  RkCodec incomplete = kProbeCodec;
  incomplete.decompressFinish = nullptr;
  EXPECT_EQ(RkCodecInit(nullptr, &stream, &kProbeCodec, RK_COMPRESS, 0, nullptr), -1);
  EXPECT_EQ(RkCodecInit(&output, nullptr, &kProbeCodec, RK_COMPRESS, 0, nullptr), -1);
  EXPECT_EQ(RkCodecInit(&output, &stream, nullptr, RK_COMPRESS, 0, nullptr), -1);
  EXPECT_EQ(RkCodecInit(&output, &stream, &incomplete, RK_COMPRESS, 0, nullptr), -1);
  EXPECT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, 180, 0, nullptr), -1);
  EXPECT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, 0, 0, nullptr), -1);
  EXPECT_EQ(record.starts, 0);
  EXPECT_EQ(stream.mark, 0u);
  EXPECT_EQ(output.kind, 0u);

  // Null input with count 1 is refused here, while the run test below accepts null input with
  // count 0.
  EXPECT_EQ(RkCodecStep(nullptr, &stream, "x", 1), -1);
  EXPECT_EQ(RkCodecStep(&output, nullptr, "x", 1), -1);
  EXPECT_EQ(RkCodecStep(&output, &stream, nullptr, 1), -1);
  EXPECT_EQ(RkCodecEnd(nullptr, &stream), -1);
  EXPECT_EQ(RkCodecEnd(&output, nullptr), -1);
}

// Traces a run: init marks it running and prepares the buffer with RK_CODEC_OUTPUT_STEP as
// capacity and growth. "DabD!" is "D"+"ab", then "D"+"" (an empty step still reaches the codec),
// then "!".
TEST_F(CodecLayer, ARunGoesThroughItsMarksAndCannotBeSteppedAfterItsEnd) {
  int context = 0;
  ASSERT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_DECOMPRESS, 7, &context), 0);
  EXPECT_EQ(stream.mark, RK_CODEC_RUNNING);
  EXPECT_EQ(stream.direction, RK_DECOMPRESS);
  EXPECT_EQ(stream.parameter, 7);
  EXPECT_EQ(record.parameter, 7);
  EXPECT_EQ(record.context, &context);
  EXPECT_EQ(record.directionAtStart, RK_DECOMPRESS);
  EXPECT_EQ(output.kind, RK_BUFFER_KIND);
  EXPECT_EQ(output.capacity, RK_CODEC_OUTPUT_STEP);
  EXPECT_EQ(output.growthStep, RK_CODEC_OUTPUT_STEP);

  EXPECT_EQ(RkCodecStep(&output, &stream, "ab", 2), 0);
  EXPECT_EQ(stream.mark, RK_CODEC_FED);
  EXPECT_EQ(RkCodecStep(&output, &stream, nullptr, 0), 0);
  EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
  EXPECT_EQ(stream.mark, RK_CODEC_FINISHED);
  EXPECT_EQ(stream.state, nullptr);
  EXPECT_EQ(Output(), "DabD!");

  // Once finished, a step returns -2 without calling the codec (steps stays 2); a second end also
  // returns -2 and marks the stream failed, but calls no finish and leaves the output alone.
  EXPECT_EQ(RkCodecStep(&output, &stream, "c", 1), -2);
  EXPECT_EQ(record.steps, 2);
  EXPECT_EQ(RkCodecEnd(&output, &stream), -2);
  EXPECT_EQ(stream.mark, RK_CODEC_FAILED);
  EXPECT_EQ(record.finishes, 1);
  EXPECT_EQ(Output(), "DabD!");
}

// Both runs share one output buffer, so "Cx!Dy!" shows that an init keeps bytes already in a
// buffer that is in use.
TEST_F(CodecLayer, CompressAndDecompressNamesFixTheDirection) {
  ASSERT_EQ(RkCompressInit(&output, &stream, &kProbeCodec, 3, nullptr), 0);
  EXPECT_EQ(stream.direction, RK_COMPRESS);
  EXPECT_EQ(RkCompress(&output, &stream, "x", 1), 0);
  EXPECT_EQ(RkCompressEnd(&output, &stream), 0);

  RkCodecStream second{};
  ASSERT_EQ(RkDecompressInit(&output, &second, &kProbeCodec, 3, nullptr), 0);
  EXPECT_EQ(second.direction, RK_DECOMPRESS);
  EXPECT_EQ(RkDecompress(&output, &second, "y", 1), 0);
  EXPECT_EQ(RkDecompressEnd(&output, &second), 0);
  EXPECT_EQ(Output(), "Cx!Dy!");
}

// A failed start returns the codec's own code (-5), leaves the mark at 0 and releases the buffer
// init had prepared, so a step is then refused before reaching the codec.
TEST_F(CodecLayer, AFailedStartLeavesTheStreamUnstartedAndFreesOnlyItsOwnBuffer) {
  record.startResult = -5;
  EXPECT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_COMPRESS, 0, nullptr), -5);
  EXPECT_EQ(stream.mark, 0u);
  EXPECT_EQ(stream.state, nullptr);
  EXPECT_EQ(output.kind, 0u);  // prepared by the run, so freed with it
  EXPECT_EQ(RkCodecStep(&output, &stream, "x", 1), -2);
  EXPECT_EQ(record.steps, 0);

  // A buffer the caller had filled keeps its bytes.
  ASSERT_EQ(RkBufferInit(&output, 16, 1, 16, "kept", 4), 0);
  RkCodecStream other{};
  EXPECT_EQ(RkCodecInit(&output, &other, &kProbeCodec, RK_COMPRESS, 0, nullptr), -5);
  EXPECT_EQ(Output(), "kept");

  // The record can start a run once the codec agrees.
  record.startResult = 0;
  // The run writes after the kept bytes: "kept", then "C"+"x", then "!".
  ASSERT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_COMPRESS, 0, nullptr), 0);
  EXPECT_EQ(RkCodecStep(&output, &stream, "x", 1), 0);
  EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
  EXPECT_EQ(Output(), "keptCx!");
}

// The second init returns -2 without calling start and keeps the first direction, and the running
// run goes on unaffected.
TEST_F(CodecLayer, AStartOnARunningStreamIsRefused) {
  ASSERT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_COMPRESS, 1, nullptr), 0);
  EXPECT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_DECOMPRESS, 2, nullptr), -2);
  EXPECT_EQ(record.starts, 1);
  EXPECT_EQ(stream.direction, RK_COMPRESS);
  EXPECT_EQ(RkCodecStep(&output, &stream, "x", 1), 0);
  EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
  EXPECT_EQ(Output(), "Cx!");
}

// A failing step returns the codec's -4 and marks the stream failed; later steps get -2 without
// reaching the codec.
TEST_F(CodecLayer, AfterAFailedStepTheEndOnlyReleases) {
  ASSERT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_COMPRESS, 0, nullptr), 0);
  ASSERT_EQ(RkCodecStep(&output, &stream, "a", 1), 0);
  record.stepResult = -4;
  EXPECT_EQ(RkCodecStep(&output, &stream, "b", 1), -4);
  EXPECT_EQ(stream.mark, RK_CODEC_FAILED);
  EXPECT_EQ(RkCodecStep(&output, &stream, "c", 1), -2);
  EXPECT_EQ(record.steps, 2);

  record.finishResult = -4;  // ignored: the end only releases
  // Finish is still called once to release the codec, yet end returns 0 and marks the stream
  // finished.
  EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
  EXPECT_EQ(record.finishes, 1);
  EXPECT_EQ(stream.mark, RK_CODEC_FINISHED);
  EXPECT_EQ(stream.state, nullptr);
  EXPECT_EQ(Output(), "Ca");
}

// End returns the failing finish's code and marks the stream failed, but the codec state is
// already gone; a second end returns 0 without calling finish again.
TEST_F(CodecLayer, AFailedFinishReleasesTheStateAndALaterEndTheRest) {
  ASSERT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_COMPRESS, 0, nullptr), 0);
  record.finishResult = -3;
  EXPECT_EQ(RkCodecEnd(&output, &stream), -3);
  EXPECT_EQ(stream.mark, RK_CODEC_FAILED);
  EXPECT_EQ(stream.state, nullptr);  // nothing is lost if no end follows
  EXPECT_EQ(RkCodecStep(&output, &stream, "x", 1), -2);
  EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
  EXPECT_EQ(record.finishes, 1);
  EXPECT_EQ(stream.mark, RK_CODEC_FINISHED);
  EXPECT_EQ(stream.state, nullptr);
}

// An end on a never-started stream returns -2 and marks it failed; a second end then succeeds
// without any finish call.
TEST_F(CodecLayer, EndsOnAStreamThatNeverRanAreRefusedThenRelease) {
  EXPECT_EQ(RkCodecEnd(&output, &stream), -2);
  EXPECT_EQ(stream.mark, RK_CODEC_FAILED);
  EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
  EXPECT_EQ(stream.mark, RK_CODEC_FINISHED);
  EXPECT_EQ(record.finishes, 0);
}

// Four threads make 500 steps each on one stream; with the probe showing no overlap, the output
// holds 2 bytes per step ("C" and "x") plus "!": 2*4*500+1 = 4001.
TEST_F(CodecLayer, StepsFromSeveralThreadsNeverOverlap) {
  ASSERT_EQ(RkCodecInit(&output, &stream, &kProbeCodec, RK_COMPRESS, 0, nullptr), 0);
  constexpr int kThreads = 4;
  constexpr int kStepsEach = 500;
  std::thread threads[kThreads];
  for (std::thread& t : threads) {
    t = std::thread([this] {
      for (int i = 0; i < kStepsEach; ++i) RkCodecStep(&output, &stream, "x", 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(record.overlapped);
  EXPECT_EQ(record.steps, kThreads * kStepsEach);
  EXPECT_EQ(RkCodecEnd(&output, &stream), 0);
  EXPECT_EQ(RkBufferLength(&output), 2u * kThreads * kStepsEach + 1);
}

}  // namespace
