/*
 * Makes a core bundle in one buffer: a zeroed header is reserved, the executable is compressed
 * into the space after it, the compressed bytes are hashed and signed, and only then are the magic
 * and both lengths written and the signature appended. Each failure returns before out is
 * assigned, so out stays as cleared on entry.
 */
#include "tools/bundle/bundle_write.h"

#include <utility>

#include "cores/bundle/bundle_format.h"
#include "integrity/buffer.h"
#include "integrity/bzip2_codec.h"
#include "integrity/codec.h"
#include "integrity/hash.h"
#include "runtime/bytes.h"
#include "tools/bundle/bundle_sign.h"

namespace {

// The executable as one bzip2 stream, appended to out; false on failure.
bool Compress(std::vector<uint8_t>* out, const uint8_t* data, uint64_t size) {
  RkBuffer packed{};
  RkCodecStream stream{};
  int status =
      RkCompressInit(&packed, &stream, &RkCodecBzip2, CORE_BUNDLE_BLOCK_SIZE, nullptr);
  if (status == 0) {
    status = RkCompress(&packed, &stream, data, size);
    // The end step runs even after a failed compress, so the stream is always closed; the first
    // error is the one kept.
    const int ended = RkCompressEnd(&packed, &stream);
    if (status == 0) status = ended;
  }
  const uint64_t length = RkBufferLength(&packed);
  // An empty compressed stream counts as failure.
  const bool done = status == 0 && length > 0;
  if (done)
    out->insert(out->end(), RkBufferData(&packed), RkBufferData(&packed) + length);
  RkBufferFree(&packed);
  return done;
}

bool Digest(RkDigest* digest, const uint8_t* data, uint64_t size) {
  RkHash hash{};
  return RkHashBegin(&hash, RkHashMD5SHA1) == 0 && RkHashUpdate(&hash, data, size) == 0 &&
         RkHashEnd(digest, &hash) == 0;
}

}  // namespace

int MakeCoreBundle(std::vector<uint8_t>* out, const uint8_t* executable, uint64_t size,
                   const RkRSAKey* key, int64_t stamp) {
  out->clear();
  std::vector<uint8_t> bundle(CORE_BUNDLE_HEADER_SIZE, 0);
  if (executable == nullptr || !Compress(&bundle, executable, size)) return -1;
  // The data length is however many bytes the compressor appended after the header.
  const uint64_t dataLength = bundle.size() - CORE_BUNDLE_HEADER_SIZE;
  RkDigest digest{};
  // The digest covers the compressed bytes as stored, not the executable itself.
  if (!Digest(&digest, bundle.data() + CORE_BUNDLE_HEADER_SIZE, dataLength)) return -1;
  std::vector<uint8_t> signature;
  const int status = SignDigest(&signature, key, digest, stamp);
  // SignDigest's -1, -2 or -3 is returned unchanged.
  if (status != 0) return status;

  const uint64_t signatureLength = signature.size();
  // Header fields are written only after signing succeeded; all other header bytes stay zero.
  StoreBE32(bundle.data(), &CORE_BUNDLE_MAGIC);
  StoreBE64(bundle.data() + CORE_BUNDLE_DATA_LENGTH_AT, &dataLength);
  StoreBE64(bundle.data() + CORE_BUNDLE_SIGNATURE_LENGTH_AT, &signatureLength);
  bundle.insert(bundle.end(), signature.begin(), signature.end());
  *out = std::move(bundle);
  return 0;
}
