// Base64 as a codec (RFC 4648 standard alphabet, "=" padding, no line breaks).
//
// RK_COMPRESS encodes, RK_DECOMPRESS decodes; the parameter is ignored and no
// context is needed. Encoding emits 76 characters for every 57 input bytes as
// soon as they are there and pads the final group at the end.
//
// Decoding is lenient in the way mail and HTTP text needs: bytes with the
// high bit set and characters outside the alphabet (line breaks, spaces) are
// skipped. "=" counts as a zero digit, and each "=" in a group of four drops
// one byte of that group's three. The end fails with -4 when 1 to 3 characters
// of an unfinished group remain.
//
// Codes: start -3 (encode) or -2 (decode) when the state cannot be allocated;
// steps and the end -3 when the output buffer cannot grow; the end of a decode
// -4 for an unfinished group.
#pragma once

#include "integrity/codec.h"

extern const RkCodec RkCodecBase64;
