// A core bundle file of any content through the client's checks and its
// unpacking: VerifyCoreSignature against the trusted key (this build
// trusts the fuzz key, fuzz/keys/fuzz_public.key, so that the seed bundles
// verify), and UnzipCore in each check mode. Independent oracles judge the
// outcome: OpenSSL recomputes the signed block and the data digests, and
// libbz2 unpacks the stream. A core is written only after its check has
// passed, and then holds exactly the unpacked stream; a failed check leaves
// an existing core file alone, a failure after it leaves the file empty.
#include <bzlib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cores/bundle/bundle_format.h"
#include "cores/core_unzip.h"
#include "cores/trusted_key.h"
#include "fuzz/fuzz_support.h"
#include "output/log.h"
#include "runtime/memory.h"

namespace {

constexpr const char* kBundlePath = "Core_1f.tvx";
constexpr const char* kCorePath = "TvxCore_1f.exe";
constexpr char kOldCore[] = "the core that was there before";
// Streams that unpack to more than this are not compared; a few megabytes
// take every path a larger core would.
constexpr size_t kLargestCore = size_t{8} << 20;

uint64_t BigEndian(const uint8_t* p, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | p[i];
  return value;
}

// OpenSSL's digest of the parts, one after the other.
std::string Digest(const EVP_MD* algorithm,
                   std::initializer_list<std::string_view> parts) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  FUZZ_CHECK(context != nullptr && EVP_DigestInit_ex(context, algorithm, nullptr) == 1);
  for (const std::string_view part : parts) {
    FUZZ_CHECK(EVP_DigestUpdate(context, part.data(), part.size()) == 1);
  }
  FUZZ_CHECK(EVP_DigestFinal_ex(context, digest, &length) == 1);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The first bzip2 stream in bytes, unpacked by libbz2; false when it does
// not end within them or unpacks to too much.
bool Unpack(const std::string& bytes, std::string* out) {
  out->clear();
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
  stream.next_in = const_cast<char*>(bytes.data());
  stream.avail_in = static_cast<unsigned>(bytes.size());
  char chunk[65536];
  int status = BZ_OK;
  while (status == BZ_OK && out->size() <= kLargestCore) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    status = BZ2_bzDecompress(&stream);
    out->append(chunk, sizeof chunk - stream.avail_out);
    if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&stream);
  return status == BZ_STREAM_END && out->size() <= kLargestCore;
}

// Whether a bundle the check called valid really is: OpenSSL's s^65537 mod
// n over the trusted modulus ends in kind 5, flag 0xCC and the MD5 and
// SHA-1 digests of the data.
void CheckGenuine(const std::string& file) {
  FUZZ_CHECK(file.size() >= CORE_BUNDLE_HEADER_SIZE);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  FUZZ_CHECK(BigEndian(bytes, 4) == CORE_BUNDLE_MAGIC);
  const uint64_t dataLength = BigEndian(bytes + CORE_BUNDLE_DATA_LENGTH_AT, 8);
  const uint64_t signatureLength = BigEndian(bytes + CORE_BUNDLE_SIGNATURE_LENGTH_AT, 8);
  const uint64_t room = file.size() - CORE_BUNDLE_HEADER_SIZE;
  FUZZ_CHECK(dataLength <= room && signatureLength <= room - dataLength);
  const uint8_t* data = bytes + CORE_BUNDLE_HEADER_SIZE;
  const uint8_t* block = data + dataLength;
  constexpr size_t kModulusSize = 128;
  FUZZ_CHECK(signatureLength >= 34 + kModulusSize);

  BIGNUM* s = BN_bin2bn(block + 34, kModulusSize, nullptr);
  BIGNUM* n = BN_bin2bn(CORE_TRUSTED_KEY + 48, kModulusSize, nullptr);
  BIGNUM* e = BN_new();
  BIGNUM* m = BN_new();
  BN_CTX* context = BN_CTX_new();
  FUZZ_CHECK(s && n && e && m && context && BN_set_word(e, 65537) == 1 &&
             BN_mod_exp(m, s, e, n, context) == 1);
  uint8_t signedBlock[kModulusSize - 1];
  FUZZ_CHECK(BN_bn2binpad(m, signedBlock, sizeof signedBlock) == sizeof signedBlock);
  BN_CTX_free(context);
  for (BIGNUM* number : {s, n, e, m}) BN_free(number);

  const uint8_t* tail = signedBlock + sizeof signedBlock - 42;
  const std::string_view signedData(reinterpret_cast<const char*>(data), dataLength);
  const std::string md5 = Digest(EVP_md5(), {signedData});
  const std::string sha1 = Digest(EVP_sha1(), {signedData});
  FUZZ_CHECK(tail[8] == CORE_BUNDLE_KIND && tail[9] == CORE_BUNDLE_FLAG);
  FUZZ_CHECK(std::memcmp(tail + 10, md5.data(), 16) == 0 &&
             std::memcmp(tail + 26, sha1.data(), 16) == 0);
}

// The keyed checksum trailer of data, as the build's constants make it.
std::string ChecksumTrailer(const std::string& data) {
  std::string lead(8, '\0');
  std::string trail(8, '\0');
  for (int i = 0; i < 8; ++i) {
    lead[i] = static_cast<char>(uint64_t{TVX_CHECKSUM_LEAD} >> (56 - 8 * i));
    trail[i] = static_cast<char>(uint64_t{TVX_CHECKSUM_TRAIL} >> (56 - 8 * i));
  }
  std::string trailer = Digest(EVP_sha1(), {lead, data, trail});
  trailer.resize(CORE_CHECKSUM_TRAILER_SIZE, '\0');
  return trailer;
}

bool ChecksumHolds(const std::string& file) {
  if (file.size() <= CORE_CHECKSUM_TRAILER_SIZE) return false;
  const std::string data = file.substr(0, file.size() - CORE_CHECKSUM_TRAILER_SIZE);
  return file.compare(data.size(), 32, ChecksumTrailer(data), 0, 32) == 0;
}

// What UnzipCore left in the core file, given whether its check passed.
void CheckCore(int result, int mode, bool checkPassed, const std::string& file) {
  const std::string core = fuzz::ReadWholeFile(kCorePath);
  if (!checkPassed) {
    FUZZ_CHECK(result == -1 && core == kOldCore);
    return;
  }
  std::string stream = file;
  if (mode == CORE_CHECK_SIGNATURE) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    stream = file.substr(CORE_BUNDLE_HEADER_SIZE,
                         BigEndian(bytes + CORE_BUNDLE_DATA_LENGTH_AT, 8));
  }
  std::string unpacked;
  const bool whole = Unpack(stream, &unpacked);
  if (!whole && unpacked.size() > kLargestCore) return;
  FUZZ_CHECK(result == (whole ? 0 : -1));
  // A core that does not unpack whole is never installed: the old one stays.
  FUZZ_CHECK(core == (whole ? unpacked : std::string(kOldCore)));
  if (whole) {
    struct stat facts {};
    FUZZ_CHECK(stat(kCorePath, &facts) == 0 && (facts.st_mode & S_IXUSR) != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterScratchFolder();
  fuzz::SilenceStandardOutput();
  LogVerbosity = 9;
  LogConsoleEcho(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the check mode (3 is none of them), and whether a valid
  // checksum trailer is appended, so that mode 1 gets past its check.
  const int mode = data[0] & 3;
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 4) != 0) file += ChecksumTrailer(file);
  fuzz::WriteWholeFile(kBundlePath, reinterpret_cast<const uint8_t*>(file.data()),
                       file.size());

  const int verified = VerifyCoreSignature(kBundlePath);
  FUZZ_CHECK(verified == 0 || verified == -1);
  if (verified == 0) CheckGenuine(file);

  fuzz::WriteWholeFile(kCorePath, reinterpret_cast<const uint8_t*>(kOldCore),
                       sizeof kOldCore - 1);
  // No signing record from an earlier input: each bundle is judged alone.
  std::remove((std::string(kCorePath) + ".signed").c_str());
  const int result = UnzipCore(kBundlePath, kCorePath, mode);
  const bool checkPassed = mode == CORE_CHECK_NONE ||
                           (mode == CORE_CHECK_CHECKSUM && ChecksumHolds(file)) ||
                           (mode == CORE_CHECK_SIGNATURE && verified == 0);
  CheckCore(result, mode, checkPassed, file);
  return 0;
}
