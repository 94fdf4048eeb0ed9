// The bzip2 codec's decompression on any bytes: the same result however the
// input is split into portions, and the same as libbz2's own decompressor
// driven directly: the first stream's bytes, success only when that stream
// reached its end, whatever follows it ignored.
#include <bzlib.h>

#include <cstring>

#include "fuzz/codec_run.h"
#include "fuzz/fuzz_support.h"
#include "integrity/bzip2_codec.h"

namespace {

using fuzz::Bytes;

// A stream that unpacks to more than this is not compared: the codec keeps
// all of it in memory, and a tiny input can stand for gigabytes. Its output
// buffer grows 4 KiB at a time, copied whole at each growth, so a large
// output costs time that grows with its square: this bound keeps every run
// short without leaving any path of the codec out.
constexpr size_t kLargestOutput = size_t{4} << 20;

struct Reference {
  bool complete = false;  // the first stream ended
  bool tooLarge = false;
  Bytes output;
};

Reference Decompress(const uint8_t* data, size_t size) {
  Reference reference;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    fuzz::Fail(__FILE__, __LINE__, "init");
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  stream.avail_in = static_cast<unsigned>(size);
  char chunk[65536];
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    const int status = BZ2_bzDecompress(&stream);
    reference.output.insert(reference.output.end(), chunk,
                            chunk + (sizeof chunk - stream.avail_out));
    if (reference.output.size() > kLargestOutput) {
      reference.tooLarge = true;
      break;
    }
    if (status == BZ_STREAM_END) {
      reference.complete = true;
      break;
    }
    // Out of input without the stream's end, or a damaged stream.
    if (status != BZ_OK || (stream.avail_in == 0 && stream.avail_out != 0)) break;
  }
  BZ2_bzDecompressEnd(&stream);
  return reference;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first four bytes pick how the input is split into portions.
  uint32_t seed = 0;
  if (size >= 4) {
    std::memcpy(&seed, data, 4);
    data += 4;
    size -= 4;
  }
  const Reference reference = Decompress(data, size);
  if (reference.tooLarge) return 0;

  const fuzz::CodecRun whole =
      fuzz::RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, data, size, 0);
  const fuzz::CodecRun split =
      fuzz::RunCodec(&RkCodecBzip2, RK_DECOMPRESS, 0, data, size, seed);
  FUZZ_CHECK(whole.init == 0 && split.init == 0);
  FUZZ_CHECK(whole.Succeeded() == reference.complete);
  FUZZ_CHECK(split.Succeeded() == reference.complete);
  if (reference.complete) {
    FUZZ_CHECK(whole.output == reference.output);
    FUZZ_CHECK(split.output == reference.output);
  }
  // A failure is the library's report or an unfinished stream, never a
  // missing argument or a buffer that could not grow.
  for (const fuzz::CodecRun* run : {&whole, &split}) {
    FUZZ_CHECK(run->step == 0 || run->step == -4);
    FUZZ_CHECK(run->end == 0 || run->end == -4);
  }
  return 0;
}
