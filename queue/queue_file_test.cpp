// The queue file: its byte layout, saving, loading, the conversion of older
// versions and the start-up paths. Expected bytes are laid out by the tests
// themselves from the layout tables, never by the queue's own encoder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "queue/queue_test_support.h"
#include "runtime/bytes.h"

namespace {

using queue_test::CaptureLog;
using queue_test::GetLE;
using queue_test::NewQueue;
using queue_test::PutLE;
using queue_test::QueuePtr;
using queue_test::ReadWholeFile;
using queue_test::WriteWholeFile;

// The record in memory has the file's offsets.
static_assert(offsetof(WorkQueue, version) == 0);
// Each offset is the sum of the sizes before it with no padding: the slots start at 8, and 8 + 10
// × 704 = 7048 puts performanceFraction right after the last slot.
static_assert(offsetof(WorkQueue, currentSlot) == 4);
static_assert(offsetof(WorkQueue, slots) == 8);
static_assert(offsetof(WorkQueue, performanceFraction) == 7048);
static_assert(offsetof(WorkQueue, fractionCount) == 7052);
static_assert(offsetof(WorkQueue, downloadRate) == 7056);
static_assert(offsetof(WorkQueue, downloadCount) == 7060);
static_assert(offsetof(WorkQueue, uploadRate) == 7064);
static_assert(offsetof(WorkQueue, uploadCount) == 7068);
static_assert(sizeof(WorkQueue) == 7072);
// Inside a slot, coreLocation's 127 bytes run from 48 to 174, so the single locationFlags byte at
// 175 brings workHeader to 176. Then 176 + 512 = 688 is where deadlineTime starts, and its 16
// bytes close the 704-byte slot.
static_assert(offsetof(QueueSlot, state) == 0);
static_assert(offsetof(QueueSlot, reserved) == 4);
static_assert(offsetof(QueueSlot, receivedTime) == 8);
static_assert(offsetof(QueueSlot, completedTime) == 24);
static_assert(offsetof(QueueSlot, hasDeadline) == 40);
static_assert(offsetof(QueueSlot, finishedNormally) == 44);
static_assert(offsetof(QueueSlot, coreLocation) == 48);
static_assert(offsetof(QueueSlot, locationFlags) == 175);
static_assert(offsetof(QueueSlot, workHeader) == 176);
static_assert(offsetof(QueueSlot, deadlineTime) == 688);
static_assert(sizeof(QueueSlot) == 704);

class QueueFileTest : public queue_test::ScratchDirTest {};

// A record with a different, recognisable value in every field of every
// slot. The states are unknown ones, which a save keeps as they are.
QueuePtr FilledQueue() {
  QueuePtr queue(NewQueue());
  // A currentSlot of 7 makes the header's second word non-zero and recognisable.
  queue->currentSlot = 7;
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    QueueSlot& slot = queue->slots[i];
    // States from 0x50 up are none of SlotState, so the saved bytes must equal them rather than be
    // rewritten the way ACTIVE is.
    slot.state = 0x50 + i;
    slot.reserved = 0x60 + i;
    // Both halves of each time differ byte by byte and from slot to slot, so a swapped, truncated
    // or misplaced word shows up in the comparison.
    slot.receivedTime = {0x0102030405060700 + i, 0x1112131415161700u + i};
    // Negative seconds check that the signed field is stored as two's complement across all 8
    // bytes.
    slot.completedTime = {-1000 * static_cast<int64_t>(i + 1), 0xF0E0D0C0B0A09000 + i};
    slot.hasDeadline = 0x70 + i;
    slot.finishedNormally = 0x80 + i;
    for (size_t j = 0; j < CORE_LOCATION_SIZE; ++j) {
      // All 127 bytes are filled with no terminator, the full case in which the location is not
      // terminated.
      slot.coreLocation[j] = static_cast<char>('a' + (i + j) % 26);
    }
    slot.locationFlags = static_cast<uint8_t>(0x90 + i);
    for (size_t j = 0; j < WORK_HEADER_SIZE; ++j) {
      // i * 31 + j wraps modulo 256, giving each slot's header a different byte pattern.
      slot.workHeader[j] = static_cast<uint8_t>(i * 31 + j);
    }
    slot.deadlineTime = {0x2122232425262700 + i, 0x3132333435363700u + i};
  }
  queue->performanceFraction = 0.625f;  // IEEE single 0x3F200000
  queue->fractionCount = 3;
  // The tail words after the slots get distinct values too, so each check at the end of the next
  // test can tell them apart.
  queue->downloadRate = 123456;
  queue->downloadCount = 2;
  queue->uploadRate = 654321;
  queue->uploadCount = 4;
  return queue;
}

// Each field is checked with GetLE at offsets written out by hand, so a layout or byte-order
// mistake in the encoder is not echoed by the expectation.
TEST_F(QueueFileTest, SavedFileHoldsEveryFieldAtItsOffsetLittleEndian) {
  QueuePtr queue = FilledQueue();
  ASSERT_EQ(QueueSave(queue.get()), 0);
  const std::string file = ReadWholeFile("queue.dat");
  ASSERT_EQ(file.size(), 7072u);

  EXPECT_EQ(GetLE(file, 0, 4), 401u);
  EXPECT_EQ(GetLE(file, 4, 4), 7u);
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    SCOPED_TRACE(i);
    const QueueSlot& slot = queue->slots[i];
    // Slot i starts after the 8-byte header; slot 2, for example, starts at 8 + 704 × 2 = 1416.
    const size_t base = 8 + 704 * i;
    struct Word {
      size_t offset;
      size_t size;
      uint64_t value;
    };
    // Each entry gives a field's offset in the slot, its width in bytes and the value it must
    // hold. Seconds are cast to unsigned so the comparison is bit for bit.
    const Word words[] = {
        {0, 4, slot.state},
        {4, 4, slot.reserved},
        {8, 8, static_cast<uint64_t>(slot.receivedTime.seconds)},
        {16, 8, slot.receivedTime.fraction},
        {24, 8, static_cast<uint64_t>(slot.completedTime.seconds)},
        {32, 8, slot.completedTime.fraction},
        {40, 4, slot.hasDeadline},
        {44, 4, slot.finishedNormally},
        {175, 1, slot.locationFlags},
        {688, 8, static_cast<uint64_t>(slot.deadlineTime.seconds)},
        {696, 8, slot.deadlineTime.fraction},
    };
    for (const Word& word : words) {
      EXPECT_EQ(GetLE(file, base + word.offset, word.size), word.value) << word.offset;
    }
    // The two byte arrays are stored as they are, with no byte-order change, so they are compared
    // as raw strings.
    EXPECT_EQ(file.substr(base + 48, 127), std::string(slot.coreLocation, 127));
    EXPECT_EQ(file.substr(base + 176, 512),
              std::string(reinterpret_cast<const char*>(slot.workHeader), 512));
  }
  EXPECT_EQ(GetLE(file, 7048, 4), 0x3F200000u);
  EXPECT_EQ(GetLE(file, 7052, 4), 3u);
  EXPECT_EQ(GetLE(file, 7056, 4), 123456u);
  EXPECT_EQ(GetLE(file, 7060, 4), 2u);
  EXPECT_EQ(GetLE(file, 7064, 4), 654321u);
  EXPECT_EQ(GetLE(file, 7068, 4), 4u);
}

TEST_F(QueueFileTest, OnALittleEndianHostTheRecordIsTheFileImage) {
  // Memory equals the file only where the host's byte order is the file's, so a big-endian host
  // skips this test.
  if (HostIsBigEndian()) GTEST_SKIP() << "the image differs from memory here";
  QueuePtr queue = FilledQueue();
  ASSERT_EQ(QueueSave(queue.get()), 0);
  const std::string file = ReadWholeFile("queue.dat");
  ASSERT_EQ(file.size(), sizeof(WorkQueue));
  // The whole struct, every byte of it, can be compared because the static asserts above leave no
  // padding.
  EXPECT_EQ(memcmp(file.data(), queue.get(), sizeof(WorkQueue)), 0);
}

TEST_F(QueueFileTest, WorkHeaderWordsAreLittleEndianAtTheirOffsets) {
  QueuePtr queue(NewQueue());
  QueueSlot& slot = queue->slots[0];
  WorkHeaderSet32(&slot, WORK_HEADER_RESULT_ADDRESS, 0xC0A80102);  // 192.168.1.2
  // A negative deadline is stored as its 32-bit two's complement, so -5 puts 0xFB in byte 320 and
  // 0xFF in byte 323.
  WorkHeaderSet32(&slot, WORK_HEADER_DEADLINE_SECONDS, static_cast<uint32_t>(-5));
  WorkHeaderSet32(&slot, 509, 0xFFFFFFFF);  // would pass the end: ignored
  // Little-endian order puts the least significant byte 0x02 at offset 88 and the most significant
  // byte 0xC0 at 91.
  EXPECT_EQ(slot.workHeader[88], 0x02);
  EXPECT_EQ(slot.workHeader[91], 0xC0);
  EXPECT_EQ(slot.workHeader[320], 0xFB);
  EXPECT_EQ(slot.workHeader[323], 0xFF);
  // Offset 509 would need bytes 509 to 512, one past the 512-byte header, so nothing was written
  // and the byte stays 0.
  EXPECT_EQ(slot.workHeader[509], 0);
  EXPECT_EQ(WorkHeaderGet32(&slot, WORK_HEADER_RESULT_ADDRESS), 0xC0A80102u);
  // Casting the raw word back to int32_t recovers the sign.
  EXPECT_EQ(static_cast<int32_t>(WorkHeaderGet32(&slot, WORK_HEADER_DEADLINE_SECONDS)),
            -5);
  EXPECT_EQ(WorkHeaderGet32(&slot, 509), 0u);
}

TEST_F(QueueFileTest, SaveWritesActiveAsReadyAndTheRecordKeepsActive) {
  QueuePtr queue(NewQueue());
  // Two ACTIVE slots, FETCHING and the out-of-range state 9 show that only ACTIVE is rewritten in
  // the file.
  const uint32_t states[] = {EMPTY, ACTIVE, DONE, READY, FETCHING, ACTIVE, 9, 0, 0, 0};
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) queue->slots[i].state = states[i];
  ASSERT_EQ(QueueSave(queue.get()), 0);

  const uint32_t saved[] = {EMPTY, READY, DONE, READY, FETCHING, READY, 9, 0, 0, 0};
  const std::string file = ReadWholeFile("queue.dat");
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    // The record keeps ACTIVE; only the image written out changes.
    EXPECT_EQ(queue->slots[i].state, states[i]) << i;
    EXPECT_EQ(GetLE(file, 8 + 704 * i, 4), saved[i]) << i;
  }
}

TEST_F(QueueFileTest, LoadGivesBackWhatWasSaved) {
  QueuePtr queue = FilledQueue();
  ASSERT_EQ(QueueSave(queue.get()), 0);
  QueuePtr loaded;
  // A plain load of a current file prints only the success line.
  const std::string printed = CaptureLog([&] { loaded.reset(QueueLoad()); });
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(printed, "Loaded queue successfully.\n");
  // Equal bytes mean every field, fraction and raw header byte came back unchanged.
  EXPECT_EQ(memcmp(loaded.get(), queue.get(), sizeof(WorkQueue)), 0);
}

// A version above 401 is neither converted nor refused. Its number is kept as read, and the rest
// is decoded with this layout.
TEST_F(QueueFileTest, LoadOfALaterVersionReadsItAsThisLayout) {
  QueuePtr queue = FilledQueue();
  queue->version = 402;
  ASSERT_EQ(QueueSave(queue.get()), 0);
  QueuePtr loaded(QueueLoad());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->version, 402u);
  EXPECT_EQ(memcmp(loaded.get(), queue.get(), sizeof(WorkQueue)), 0);
}

TEST_F(QueueFileTest, LoadWithoutAFileGivesNothingAndSaysNothing) {
  WorkQueue* loaded = nullptr;
  int failure = 0;
  // A missing file prints nothing and is reported as MISSING, which QueueCreate simply replaces.
  EXPECT_EQ(CaptureLog([&] { loaded = QueueLoad(&failure); }), "");
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(failure, QUEUE_LOAD_MISSING);
}

// Start-up's queue steps with a load that can open no file; ends with 3
// when the load does not report the failure as passing.
void StartWithoutDescriptors() {
  // Standard output goes to standard error, where EXPECT_EXIT matches the messages.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  LogConsoleEcho(true);
  rlimit usual{};
  getrlimit(RLIMIT_NOFILE, &usual);
  // A soft limit of zero open files makes opening queue.dat fail with too many open files. The
  // hard limit is kept so that the usual limit can be restored.
  const rlimit none{0, usual.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
  int failure = 0;
  WorkQueue* loaded = QueueLoad(&failure);
  // The sanitizers' own checks at the end need descriptors.
  setrlimit(RLIMIT_NOFILE, &usual);
  // Exit code 3 differs from the 255 the test expects, so a load that succeeds or reports any
  // other failure fails the death test.
  if (loaded != nullptr || failure != QUEUE_LOAD_FAILED) _exit(3);
  // With FAILED, QueueCreate must leave the file as it is and end the process with status -1, seen
  // as exit code 255.
  QueueCreate(failure);
}

// Out of descriptors says nothing against the file: it stays as it is, with
// every unit, and start-up ends instead of making a new queue.
TEST_F(QueueFileTest, AFileThatCannotBeReadNowIsLeftAndStartUpEnds) {
  // The threadsafe style re-runs the test binary in the child instead of only forking the current
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QueuePtr queue(NewQueue());
  // A DONE unit gives the saved file a unit worth keeping; the check after the death test shows
  // the file was not replaced.
  queue->slots[4].state = DONE;
  ASSERT_EQ(QueueSave(queue.get()), 0);
  const std::string saved = ReadWholeFile("queue.dat");
  // The first message carries the system's reason for the failed open, and the second, after any
  // lines between, says the file is left and the process exits.
  EXPECT_EXIT(
      StartWithoutDescriptors(), testing::ExitedWithCode(255),
      "- Work queue file queue.dat cannot be read now \\(Too many open files\\)\n.*"
      "\\+ Work queue file queue.dat cannot be loaded now; it is left as it is, "
      "exiting.\n");
  // This check runs in the parent after the child has ended: the file must be byte for byte as it
  // was saved.
  EXPECT_EQ(ReadWholeFile("queue.dat"), saved);
}

TEST_F(QueueFileTest, CreateWritesAnEmptyQueueOfThisVersion) {
  QueuePtr created;
  // With no argument the failure defaults to MISSING, so nothing is renamed aside and only the
  // generating message appears.
  const std::string printed = CaptureLog([&] { created.reset(QueueCreate()); });
  EXPECT_EQ(printed, "Could not open work queue, generating new queue...\n");
  ASSERT_NE(created, nullptr);

  // The expected image is all zeros except the 4-byte version 401 at offset 0.
  std::string expected(7072, '\0');
  PutLE(&expected, 0, 401, 4);
  EXPECT_EQ(ReadWholeFile("queue.dat"), expected);
  EXPECT_EQ(created->version, 401u);
  EXPECT_EQ(created->currentSlot, 0u);
  EXPECT_EQ(QueueCount(created.get(), EMPTY), 10u);
}

TEST_F(QueueFileTest, CreateEndsTheProcessWhenTheQueueCannotBeSaved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A folder in the file's place cannot be replaced by a file.
  std::filesystem::create_directory("queue.dat");
  LogVerbosity = 6;
  // The log's console copy is sent to standard error, where the death test
  // looks for the message.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        LogConsoleEcho(true);
        QueueCreate();
      },
      testing::ExitedWithCode(255),
      "Could not open work queue, generating new queue...\n.*"
      "Fatal: Could not save work queue to disk\n");
}

TEST_F(QueueFileTest, SaveFailureKeepsTheOldFileAndTheChangeInMemory) {
  QueuePtr queue(NewQueue());
  ASSERT_EQ(QueueSave(queue.get()), 0);
  const std::string before = ReadWholeFile("queue.dat");
  // A save into a folder that is gone fails before anything is written.
  const auto here = std::filesystem::current_path();
  // Entering a folder and then removing it leaves the process in a working directory that no
  // longer exists, so no file can be created beside queue.dat.
  std::filesystem::create_directory("gone");
  std::filesystem::current_path("gone");
  std::filesystem::remove(here / "gone");
  // This change, made before the failed save, must survive in the record for the next save.
  queue->slots[2].state = DONE;
  std::string printed;
  int status = 0;
  printed = CaptureLog([&] { status = QueueSave(queue.get()); });
  // The test returns to the first folder before checking, so ReadWholeFile sees the file saved at
  // the start.
  std::filesystem::current_path(here);
  EXPECT_EQ(status, -1);
  EXPECT_NE(printed.find("- Warning: Could not save work queue to queue.dat"),
            std::string::npos)
      << printed;
  EXPECT_EQ(queue->slots[2].state, static_cast<uint32_t>(DONE));
  EXPECT_EQ(ReadWholeFile("queue.dat"), before);
}

// --- Files cut short ---

struct ShortFile {
  // The version is written into the first 4 bytes only when the file is at least that long, and
  // size is the file's length in bytes.
  uint32_t version;
  size_t size;
  const char* message;  // the last line printed
};

class QueueShortFileTest : public QueueFileTest,
                           public testing::WithParamInterface<ShortFile> {};

TEST_P(QueueShortFileTest, IsNeverUsed) {
  const ShortFile& c = GetParam();
  // The filler 0x07 gives every byte after the version a non-zero value.
  std::string bytes(c.size, '\x07');
  // A file shorter than 4 bytes has no whole version word.
  if (c.size >= 4) PutLE(&bytes, 0, c.version, 4);
  WriteWholeFile("queue.dat", bytes);
  WorkQueue* loaded = nullptr;
  int failure = 0;
  const std::string printed = CaptureLog([&] { loaded = QueueLoad(&failure); });
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(failure, QUEUE_LOAD_DAMAGED);
  EXPECT_TRUE(printed.ends_with(c.message)) << printed;
  // The load leaves a damaged file untouched; putting it aside is QueueCreate's part.
  EXPECT_EQ(ReadWholeFile("queue.dat"), bytes);
}

// 7071 is one byte short of a 401 record, and 402 is read as this layout, so it needs 7072 bytes
// as well. The older versions need 8 + 10 × 688 = 6888 bytes (310), 8 + 10 × 704 = 7048 (324) and
// 7048 + 16 = 7064 (400), and each case gives one byte less. Only the 300 to 323 layout ends its
// message with a full stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueShortFileTest,
    testing::Values(
        ShortFile{
            401, 0,
            "- Work queue file queue.dat is incomplete (0 bytes) and cannot be used\n"},
        ShortFile{
            401, 3,
            "- Work queue file queue.dat is incomplete (3 bytes) and cannot be used\n"},
        ShortFile{401, 7071,
                  "- Work queue file queue.dat is incomplete (7071 bytes) and cannot be "
                  "used\n"},
        ShortFile{
            402, 4,
            "- Work queue file queue.dat is incomplete (4 bytes) and cannot be used\n"},
        ShortFile{310, 6887, "Couldn't load old queue for conversion.\n"},
        ShortFile{324, 7047, "Couldn't load old queue for conversion\n"},
        ShortFile{400, 7063, "Couldn't load old queue for conversion\n"}),
    [](const testing::TestParamInfo<ShortFile>& tested) {
      // Each case is named after its version and size, for example v401_7071_bytes.
      return "v" + std::to_string(tested.param.version) + "_" +
             std::to_string(tested.param.size) + "_bytes";
    });

// --- Older versions ---

struct OldVersion {
  // slotSize is 688 or 704, rates adds the 16-byte tail of version 400, and detected is the
  // conversion's line naming the version.
  uint32_t version;
  size_t slotSize;
  bool rates;
  const char* detected;
};

// A file of an older version with a recognisable value in every byte that
// the layout gives a meaning, including the words conversion discards.
std::string OldFile(const OldVersion& v) {
  // The size follows the old layout: header, ten slots and, for version 400, the rates tail.
  // Version 310 gives 8 + 6880 = 6888 bytes.
  std::string bytes(8 + 10 * v.slotSize + (v.rates ? 16 : 0), '\0');
  PutLE(&bytes, 0, v.version, 4);
  // A currentSlot of 6 shows that the header's second word is carried over.
  PutLE(&bytes, 4, 6, 4);
  for (size_t i = 0; i < 10; ++i) {
    const size_t base = 8 + v.slotSize * i;
    // i % 3 cycles the states, so slot 4 is READY.
    PutLE(&bytes, base + 0, i % 3, 4);  // EMPTY, READY, DONE
    // A non-zero reserved word, which conversion must clear.
    PutLE(&bytes, base + 4, 0xDEAD0000 + i, 4);
    PutLE(&bytes, base + 8, 100000 + i, 8);
    PutLE(&bytes, base + 16, 0x8000000000000000 + i, 8);
    PutLE(&bytes, base + 24, 200000 + i, 8);
    PutLE(&bytes, base + 32, 0x4000000000000000 + i, 8);
    // Every slot claims a deadline; conversion clears the flag only for 688-byte slots, which had
    // no deadline time.
    PutLE(&bytes, base + 40, 1, 4);
    PutLE(&bytes, base + 44, i & 1, 4);
    for (size_t j = 0; j < 127; ++j)
      bytes[base + 48 + j] = static_cast<char>('A' + (i + j) % 26);
    bytes[base + 175] = static_cast<char>(0x10 + i);
    for (size_t j = 0; j < 512; ++j)
      bytes[base + 176 + j] = static_cast<char>(i * 17 + j * 3);
    // Only a 704-byte slot has room for deadlineTime.
    if (v.slotSize == 704) {
      PutLE(&bytes, base + 688, 300000 + i, 8);
      PutLE(&bytes, base + 696, 0x2000000000000000 + i, 8);
    }
  }
  // The tail holds download rate 12 and upload rate 3 in kB/s, as version 400 stored them, with
  // counts 2 and 4.
  if (v.rates) {
    const size_t tail = 8 + 10 * v.slotSize;
    PutLE(&bytes, tail + 0, 12, 4);
    PutLE(&bytes, tail + 4, 2, 4);
    PutLE(&bytes, tail + 8, 3, 4);
    PutLE(&bytes, tail + 12, 4, 4);
  }
  return bytes;
}

// The 7,072 bytes the old file must turn into, worked out from the tables.
std::string ConvertedImage(const OldVersion& v, const std::string& old) {
  std::string image(7072, '\0');
  // The header is copied and its version then overwritten, which keeps currentSlot.
  image.replace(0, 8, old.substr(0, 8));
  PutLE(&image, 0, 401, 4);
  for (size_t i = 0; i < 10; ++i) {
    const size_t base = 8 + 704 * i;
    // Each old slot goes to its 704-byte place. A 688-byte slot leaves the last 16 bytes, its
    // deadlineTime, at zero.
    image.replace(base, v.slotSize, old.substr(8 + v.slotSize * i, v.slotSize));
    PutLE(&image, base + 4, 0, 4);                          // reserved
    if (v.slotSize == 688) PutLE(&image, base + 40, 0, 4);  // no deadline yet
  }
  if (v.rates) {
    const size_t tail = 8 + 10 * v.slotSize;
    // Rates become bytes per second: 12 kB/s × 1024 = 12288.
    PutLE(&image, 7056, GetLE(old, tail, 4) * 1024, 4);
    PutLE(&image, 7060, GetLE(old, tail + 4, 4), 4);
    PutLE(&image, 7064, GetLE(old, tail + 8, 4) * 1024, 4);
    PutLE(&image, 7068, GetLE(old, tail + 12, 4), 4);
  }
  return image;
}

class QueueConversionTest : public QueueFileTest,
                            public testing::WithParamInterface<OldVersion> {};

TEST_P(QueueConversionTest, RewritesTheFileInThisLayout) {
  const OldVersion& v = GetParam();
  const std::string old = OldFile(v);
  WriteWholeFile("queue.dat", old);

  QueuePtr loaded;
  const std::string printed = CaptureLog([&] { loaded.reset(QueueLoad()); });
  ASSERT_NE(loaded, nullptr) << printed;
  // Three lines in order: the load's notice of an old version, the conversion's line naming the
  // version, and the success line.
  EXPECT_EQ(printed, std::string("Old queue version detected... converting\n") +
                         v.detected + "Loaded queue successfully.\n");

  const std::string expected = ConvertedImage(v, old);
  const std::string file = ReadWholeFile("queue.dat");
  ASSERT_EQ(file.size(), 7072u);
  EXPECT_EQ(file, expected);
  // The record is what was written.
  QueuePtr reread(QueueLoad());
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(memcmp(reread.get(), loaded.get(), sizeof(WorkQueue)), 0);
}

// The cases sit at the edges of each layout range: 300 and 323 for 688-byte slots, 324 and 399 for
// 704-byte slots, and 400 alone with the rates tail. %.02f of version × 0.01 shows 310 as v3.10.
INSTANTIATE_TEST_SUITE_P(
    Versions, QueueConversionTest,
    testing::Values(OldVersion{300, 688, false, "Queue v3.00 detected... converting\n"},
                    OldVersion{310, 688, false, "Queue v3.10 detected... converting\n"},
                    OldVersion{323, 688, false, "Queue v3.23 detected... converting\n"},
                    OldVersion{324, 704, false, "Queue v3.24 detected... converting\n"},
                    OldVersion{399, 704, false, "Queue v3.99 detected... converting\n"},
                    OldVersion{400, 704, true,
                               "Outdated queue v4.00 detected... converting\n"}),
    [](const testing::TestParamInfo<OldVersion>& tested) {
      // Each case is named after its version, for example v400.
      return "v" + std::to_string(tested.param.version);
    });

TEST_F(QueueFileTest, Version310UnitsComeOutWithoutDeadlines) {
  WriteWholeFile("queue.dat", OldFile({310, 688, false, ""}));
  QueuePtr loaded(QueueLoad());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->version, 401u);
  // currentSlot survives the conversion from the old header.
  EXPECT_EQ(loaded->currentSlot, 6u);
  for (const QueueSlot& slot : loaded->slots) {
    EXPECT_EQ(slot.hasDeadline, 0u);
    EXPECT_EQ(slot.deadlineTime.seconds, 0);
    EXPECT_EQ(slot.deadlineTime.fraction, 0u);
    EXPECT_EQ(slot.reserved, 0u);
  }
  // Slot 4 has 4 % 3 = 1, which is READY, and its time words came across unchanged.
  EXPECT_EQ(loaded->slots[4].state, static_cast<uint32_t>(READY));
  EXPECT_EQ(loaded->slots[4].receivedTime.seconds, 100004);
  EXPECT_EQ(loaded->slots[4].completedTime.fraction, 0x4000000000000004u);
  // The flags byte was written as 0x10 + 4.
  EXPECT_EQ(loaded->slots[4].locationFlags, 0x14);
}

TEST_F(QueueFileTest, Version324KeepsItsDeadlinesAndStartsTheTailAtZero) {
  WriteWholeFile("queue.dat", OldFile({324, 704, false, ""}));
  QueuePtr loaded(QueueLoad());
  ASSERT_NE(loaded, nullptr);
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    // hasDeadline stays 1 because 704-byte slots carried their deadline times.
    EXPECT_EQ(loaded->slots[i].hasDeadline, 1u);
    EXPECT_EQ(loaded->slots[i].deadlineTime.seconds, 300000 + static_cast<int64_t>(i));
    EXPECT_EQ(loaded->slots[i].reserved, 0u);
  }
  // Versions before 400 stored nothing after the slots, so the whole tail starts at zero.
  EXPECT_EQ(loaded->performanceFraction, 0.0f);
  EXPECT_EQ(loaded->fractionCount, 0u);
  EXPECT_EQ(loaded->downloadRate, 0u);
  EXPECT_EQ(loaded->uploadCount, 0u);
}

TEST_F(QueueFileTest, Version400RatesBecomeBytesPerSecond) {
  WriteWholeFile("queue.dat", OldFile({400, 704, true, ""}));
  QueuePtr loaded(QueueLoad());
  ASSERT_NE(loaded, nullptr);
  // 12 × 1024 = 12288 and 3 × 1024 = 3072, while the counts are copied without scaling.
  EXPECT_EQ(loaded->downloadRate, 12288u);
  EXPECT_EQ(loaded->uploadRate, 3072u);
  EXPECT_EQ(loaded->downloadCount, 2u);
  EXPECT_EQ(loaded->uploadCount, 4u);
  // Version 400's tail held only rates and counts, so the performance fraction starts at zero.
  EXPECT_EQ(loaded->performanceFraction, 0.0f);
  EXPECT_EQ(loaded->fractionCount, 0u);
}

TEST_F(QueueFileTest, TooOldVersionIsRefusedAndThenKeptAside) {
  int failure = 0;
  std::string old;
  // Version 0 also falls below the first layout, so it is refused like 250 and 299.
  for (const uint32_t version : {250u, 299u, 0u}) {
    SCOPED_TRACE(version);
    // A 688-byte layout is written, but the version alone decides the refusal.
    old = OldFile({version, 688, false, ""});
    WriteWholeFile("queue.dat", old);
    WorkQueue* loaded = nullptr;
    const std::string printed = CaptureLog([&] { loaded = QueueLoad(&failure); });
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(failure, QUEUE_LOAD_DAMAGED);
    char shown[16];
    // The version is built the way %.02f prints version × 0.01, so 250 shows as 2.50.
    snprintf(shown, sizeof shown, "%u.%02u", version / 100, version % 100);
    EXPECT_EQ(printed, std::string("Old queue version detected... converting\nQueue v") +
                           shown + " detected... too old to update\n");
    // The load leaves a refused file as it was.
    EXPECT_EQ(ReadWholeFile("queue.dat"), old);
  }
  // What start-up does next.
  QueuePtr created;
  // failure still holds DAMAGED from the last round, so QueueCreate renames the file aside before
  // writing a new one.
  const std::string printed = CaptureLog([&] { created.reset(QueueCreate(failure)); });
  ASSERT_NE(created, nullptr);
  std::string expected(7072, '\0');
  PutLE(&expected, 0, 401, 4);
  EXPECT_EQ(ReadWholeFile("queue.dat"), expected);
  const std::string said = "- The old work queue file was kept as ";
  ASSERT_TRUE(printed.starts_with(said)) << printed;
  // The kept name runs from the end of the fixed prefix to the end of the first line.
  const std::string kept = printed.substr(said.size(), printed.find('\n') - said.size());
  EXPECT_TRUE(kept.starts_with("queue.dat.damaged-")) << kept;
  // The renamed file holds the refused bytes, here those of version 0, which was written last.
  EXPECT_EQ(ReadWholeFile(kept), old);
  EXPECT_TRUE(printed.ends_with("\nCould not open work queue, generating new queue...\n"))
      << printed;
}

}  // namespace
