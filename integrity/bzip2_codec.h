// bzip2 as a codec, over libbz2.
//
// RK_COMPRESS compresses with the parameter as block size (1 to 9, in units
// of 100,000 bytes; work factor and verbosity at the library defaults);
// RK_DECOMPRESS decompresses one stream and ignores the parameter. No context
// is needed. Output comes 64 KiB at a time.
//
// A decompression run takes the first bzip2 stream it is fed and ignores
// whatever follows its end, in the same step and in every later one, so that
// a stream may be followed by unrelated bytes (a signature, a trailer). Its
// end fails (-4) when the stream never reached its end: a truncated stream is
// not a success.
//
// Codes: compress start -5 for a block size outside 1..9, -3 no memory, -4 the
// library refused to start; decompress start -2 no memory for the state, -3
// the library ran out of memory, -4 it refused to start. Steps and ends: -3
// the output buffer cannot grow, -4 the library reported an error (a damaged
// stream among them) or, at the end of a decompression, the stream was
// incomplete.
#pragma once

#include "integrity/codec.h"

extern const RkCodec RkCodecBzip2;
