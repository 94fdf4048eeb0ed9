// The Base64 codec on any text: decoding is lenient (characters outside the
// alphabet are skipped, "=" is a zero digit that drops one byte of its
// group), gives the same result however the text is split into portions,
// agrees with OpenSSL wherever the text is canonical Base64, and fails at
// the end exactly when an unfinished group remains. Encoding the same bytes
// matches OpenSSL and decodes back to them.
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "fuzz/codec_run.h"
#include "fuzz/fuzz_support.h"
#include "integrity/base64_codec.h"

namespace {

using fuzz::Bytes;

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The characters the decoder takes, in order: the alphabet and "=".
std::string Significant(const uint8_t* data, size_t size) {
  std::string kept;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c != '\0' && (c == '=' || std::strchr(kAlphabet, c) != nullptr)) kept += c;
  }
  return kept;
}

// Text made only of whole groups whose "=" stand at the end of the last
// one, at most two of them: what OpenSSL's block decoder accepts.
bool Canonical(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  const size_t firstPad = text.find('=');
  if (firstPad == std::string::npos) return true;
  const size_t pads = text.size() - firstPad;
  return pads <= 2 && text.find_first_not_of('=', firstPad) == std::string::npos;
}

// The decoding the codec's contract describes, group by group: "=" is the
// digit 0 and drops one of the group's three bytes (the last first).
Bytes ContractDecode(const std::string& text) {
  Bytes out;
  for (size_t group = 0; group + 4 <= text.size(); group += 4) {
    uint32_t bits = 0;
    size_t pads = 0;
    for (size_t i = group; i < group + 4; ++i) {
      const char* at = std::strchr(kAlphabet, text[i]);
      pads += text[i] == '=' ? 1 : 0;
      bits = bits << 6 | (text[i] == '=' ? 0 : static_cast<uint32_t>(at - kAlphabet));
    }
    const uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16),
                              static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits)};
    out.insert(out.end(), bytes, bytes + (pads < 3 ? 3 - pads : 0));
  }
  return out;
}

Bytes OpenSSLDecode(const std::string& text) {
  Bytes out(text.size() / 4 * 3 + 3);
  const int length =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  FUZZ_CHECK(length >= 0);
  // The block decoder keeps the bytes the padding stands for.
  size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  out.resize(static_cast<size_t>(length) - pads);
  return out;
}

std::string OpenSSLEncode(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                     static_cast<int>(size));
  out.resize(static_cast<size_t>(length));
  return out;
}

void CheckDecode(const uint8_t* data, size_t size, uint32_t seed) {
  const fuzz::CodecRun whole =
      fuzz::RunCodec(&RkCodecBase64, RK_DECOMPRESS, 0, data, size, 0);
  const fuzz::CodecRun split =
      fuzz::RunCodec(&RkCodecBase64, RK_DECOMPRESS, 0, data, size, seed);
  FUZZ_CHECK(whole.init == 0 && whole.step == 0);
  FUZZ_CHECK(split.init == 0 && split.step == 0 && split.end == whole.end);
  FUZZ_CHECK(split.output == whole.output);

  const std::string text = Significant(data, size);
  FUZZ_CHECK(whole.end == (text.size() % 4 == 0 ? 0 : -4));
  if (whole.end != 0) return;
  FUZZ_CHECK(whole.output == ContractDecode(text));
  if (Canonical(text)) FUZZ_CHECK(whole.output == OpenSSLDecode(text));
}

void CheckEncode(const uint8_t* data, size_t size, uint32_t seed) {
  const fuzz::CodecRun encoded =
      fuzz::RunCodec(&RkCodecBase64, RK_COMPRESS, 0, data, size, seed);
  FUZZ_CHECK(encoded.Succeeded());
  const std::string text(encoded.output.begin(), encoded.output.end());
  FUZZ_CHECK(text == OpenSSLEncode(data, size));
  const fuzz::CodecRun decoded = fuzz::RunCodec(
      &RkCodecBase64, RK_DECOMPRESS, 0, encoded.output.data(), encoded.output.size(), 0);
  FUZZ_CHECK(decoded.Succeeded());
  FUZZ_CHECK(decoded.output == Bytes(data, data + size));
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
  CheckDecode(data, size, seed);
  CheckEncode(data, size, seed);
  return 0;
}
