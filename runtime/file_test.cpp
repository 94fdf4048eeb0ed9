/*
 * Tests the file calls against a scratch folder, checking status codes, what the handle keeps, and
 * what reaches the disk. The C library's ftruncate, unlink, close and fdatasync are replaced by
 * wrappers that pass through via NextDefinition. While a test has the shared observer armed, the
 * wrappers record the order of calls and the watched file's bytes at each cut or removal. A test
 * arms the observer just around the one call it watches and disarms it right after. A flag makes
 * the next successful close report an I/O error once.
 */
#include "runtime/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/file_test_support.h"

// The library's calls to ftruncate, fdatasync and unlink land here first, so
// that a test can look at a file through a descriptor of its own at the very
// moment the file is cut or removed, and see in which order the calls came.
namespace {

// Shared between the tests and the wrappers, which have no other way to reach test state. Nothing
// is recorded unless armed is set.
struct CutObserver {
  bool armed = false;
  int viewer = -1;  // a second descriptor on the watched file
  std::vector<std::string> calls;
  // The watched file's content as the viewer read it at the most recent ftruncate or unlink.
  std::string bytesAtCut;
};
CutObserver observer;
// Cleared by the close wrapper the first time it turns a successful close into a failure, so only
// one close fails.
bool failNextClose = false;

// Records each call while armed. The file's content is captured only for ftruncate and unlink,
// because the tests ask what the disk held at the moment of the cut or removal, not at the sync.
void Look(const char* call) {
  if (!observer.armed) return;
  observer.calls.emplace_back(call);
  if (std::string(call) == "fdatasync") return;
  struct stat st {};
  // The size is taken first, so the buffer matches the file as it is at the moment of the call;
  // for a 10000-byte file this gives 10000 bytes.
  fstat(observer.viewer, &st);
  observer.bytesAtCut.assign(static_cast<size_t>(st.st_size), '?');
  const ssize_t got =
      pread(observer.viewer, observer.bytesAtCut.data(), observer.bytesAtCut.size(), 0);
  // Trims the buffer to what pread returned, or to nothing on error, so bytes that were never read
  // are not counted.
  observer.bytesAtCut.resize(got < 0 ? 0 : static_cast<size_t>(got));
}

}  // namespace

extern "C" int ftruncate(int fd, off_t length) noexcept {
  Look("ftruncate");
  // Resolved once, on the first call, and reused afterwards. The test's own unarmed calls, such as
  // the sparse-file setup, pass straight through.
  static const auto next = NextDefinition<int (*)(int, off_t)>("ftruncate");
  return next(fd, length);
}

extern "C" int unlink(const char* path) noexcept {
  Look("unlink");
  static const auto next = NextDefinition<int (*)(const char*)>("unlink");
  return next(path);
}

// Closes for real, then reports an I/O error, once, when a test asks.
extern "C" int close(int fd) {
  // The real close runs first. A genuine failure is returned unchanged; only a successful close is
  // turned into EIO, so the descriptor number really is free while the library is told it failed.
  static const auto next = NextDefinition<int (*)(int)>("close");
  const int closed = next(fd);
  if (!failNextClose || closed != 0) return closed;
  failNextClose = false;
  errno = EIO;
  return -1;
}

extern "C" int fdatasync(int fd) {
  Look("fdatasync");
  static const auto next = NextDefinition<int (*)(int)>("fdatasync");
  return next(fd);
}

namespace {

using testsupport::ModeBits;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

class FileTest : public testsupport::ScratchFolderTest {
 protected:
  // Resetting the observer disarms it and forgets the viewer, so the next test starts with no
  // recorded calls.
  void TearDown() override { observer = CutObserver{}; }
};

// Opens path with flags; the test fails unless the open gives 0.
FileHandle OpenOrFail(const char* path, uint32_t flags, uint32_t lockMode = 0) {
  // Uses EXPECT rather than ASSERT, so a failed open is reported and the test goes on with the
  // handle as FileOpen left it.
  FileHandle h{};
  EXPECT_EQ(FileOpen(&h, path, flags, lockMode), 0) << path;
  return h;
}

// One repeated letter, with no slash and no marker, so the whole length is a single name in the
// current folder.
std::string PathOfLength(size_t length) {
  return std::string(length, 'p');
}

// Zero means every byte the viewer saw had been overwritten with zeros.
size_t NonZeroBytes(const std::string& bytes) {
  return static_cast<size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return c != 0; }));
}

TEST_F(FileTest, FlagAndLockValidation) {
  WriteWholeFile("f", "content");
  struct Case {
    uint32_t flags;
    uint32_t lockMode;
    int expected;
  };
  // Refused: an unknown flag bit, a lock value of 4, a shared lock with write-only access,
  // truncation without write access, and no access bit at all. Append counts as access.
  const Case cases[] = {
      {128, 0, -13},
      {FILE_READ, 4, -13},
      {FILE_WRITE, FILE_LOCK_SHARED, -13},
      {FILE_WRITE | FILE_READ, 3, -13},
      {FILE_TRUNCATE, 0, -13},
      {FILE_READ | FILE_TRUNCATE, 0, -13},
      {FILE_CREATE, 0, -13},  // no access asked for
      {0, 0, -13},
      {FILE_READ, FILE_LOCK_SHARED, 0},
      {FILE_READ, 3, 0},
      {FILE_APPEND, FILE_LOCK_SHARED, 0},
      {FILE_WRITE, FILE_LOCK_EXCLUSIVE, 0},
      {FILE_READ | FILE_WRITE | FILE_CREATE, FILE_LOCK_NONE, 0},
  };
  for (const Case& c : cases) {
    FileHandle h{};
    EXPECT_EQ(FileOpen(&h, "f", c.flags, c.lockMode), c.expected)
        << "flags " << c.flags << " lock " << c.lockMode;
    // A refused open must leave the handle closed. An accepted one keeps flags and lockMode
    // exactly as given until FileClose sets lockMode back to 0.
    EXPECT_EQ(h.open, c.expected == 0 ? 1u : 0u);
    if (h.open) {
      EXPECT_EQ(h.flags, c.flags);
      EXPECT_EQ(h.lockMode, c.lockMode);
      EXPECT_EQ(FileClose(&h), 0);
      EXPECT_EQ(h.lockMode, 0u);
    }
  }
  // None of the accepted cases truncates, and a refused truncation must not have touched the file
  // either.
  EXPECT_EQ(ReadWholeFile("f"), "content");
}

TEST_F(FileTest, OpenRefusesMissingOrBusyHandle) {
  EXPECT_EQ(FileOpen(nullptr, "f", FILE_READ, 0), -2);
  FileHandle h = OpenOrFail("f", FILE_WRITE | FILE_CREATE);
  const int64_t descriptor = h.descriptor;
  // The busy check comes before any path work: the descriptor and path stay as they were, and "g"
  // is never created.
  EXPECT_EQ(FileOpen(&h, "g", FILE_WRITE | FILE_CREATE, 0), -10);
  EXPECT_EQ(h.descriptor, descriptor);
  EXPECT_STREQ(h.path, "f");
  EXPECT_FALSE(std::filesystem::exists("g"));
  EXPECT_EQ(FileClose(&h), 0);
}

TEST_F(FileTest, MissingFileIsNotFoundUnlessCreated) {
  FileHandle h{};
  EXPECT_EQ(FileOpen(&h, "absent", FILE_READ, 0), -2);
  EXPECT_EQ(h.open, 0u);
  // FILE_CREATE does not create missing folders on the way.
  EXPECT_EQ(FileOpen(&h, "no/such/dir/file", FILE_WRITE | FILE_CREATE, 0), -2);

  // Fixing the umask makes the expected 0700 independent of the environment running the tests. It
  // is restored at once so later tests see the old value.
  const mode_t previous = umask(022);
  h = OpenOrFail("created", FILE_WRITE | FILE_CREATE);
  umask(previous);
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file("created"));
  EXPECT_EQ(ModeBits("created"), 0700u);
}

TEST_F(FileTest, TestFlagChecksThePathAsGiven) {
  WriteWholeFile("ab", "x");
  std::filesystem::create_directory("dir");
  struct Case {
    const char* path;
    int expected;
  };
  const Case cases[] = {{"ab", 0}, {"dir", 0}, {"absent", -2}, {"a|b", -2}, {"ab/x", -2}};
  for (const Case& c : cases) {
    FileHandle h{};
    // FILE_TEST only checks the path, without opening anything. "a|b" is looked up literally, so
    // it is missing even though "ab" exists, and "ab/x" fails because "ab" is a file.
    EXPECT_EQ(FileOpen(&h, c.path, FILE_TEST, 0), c.expected) << c.path;
    EXPECT_EQ(h.open, 0u);
    EXPECT_STREQ(h.path, c.path);
  }
  // Every other operation removes the marker before the path is used.
  FileHandle h = OpenOrFail("a|b", FILE_READ);
  EXPECT_EQ(FileClose(&h), 0);
}

TEST_F(FileTest, PathRules) {
  std::filesystem::create_directory("work");
  // The marker is removed before the path reaches the system, while h.path keeps the text as
  // given.
  FileHandle h = OpenOrFail("wo|rk/queue.dat", FILE_WRITE | FILE_CREATE);
  EXPECT_STREQ(h.path, "wo|rk/queue.dat");
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file("work/queue.dat"));

  // 255 characters reach the system (one file name may be that long).
  const std::string longest = PathOfLength(255);
  h = OpenOrFail(longest.c_str(), FILE_WRITE | FILE_CREATE);
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_TRUE(std::filesystem::exists(longest));

  std::string tooLong = PathOfLength(256);
  // One character over the limit is refused with -12 by opening, testing, deleting and stat alike,
  // and so is a null path.
  EXPECT_EQ(FileOpen(&h, tooLong.c_str(), FILE_READ, 0), -12);
  EXPECT_EQ(FileOpen(&h, tooLong.c_str(), FILE_TEST, 0), -12);
  tooLong[10] = '|';  // the limit applies before the markers are removed
  EXPECT_EQ(FileOpen(&h, tooLong.c_str(), FILE_READ, 0), -12);
  EXPECT_EQ(FileOpen(&h, nullptr, FILE_READ, 0), -12);
  EXPECT_EQ(FileDelete(tooLong.c_str()), -12);
  FileInfo info{};
  EXPECT_EQ(FileStat(&info, tooLong.c_str()), -12);
}

TEST_F(FileTest, WriteSeekReadAndSize) {
  FileHandle h = OpenOrFail("data", FILE_READ | FILE_WRITE | FILE_CREATE);
  // Starting at 99 shows that the count is overwritten, not added to.
  uint64_t done = 99;
  EXPECT_EQ(FileWrite(&h, &done, "hello world", 11), 0);
  EXPECT_EQ(done, 11u);
  uint64_t size = 0;
  EXPECT_EQ(FileSize(&size, &h), 0);
  EXPECT_EQ(size, 11u);

  EXPECT_EQ(FileSeek(&h, 6), 0);
  char buffer[32] = {};
  // Offset 6 of "hello world" is the 'w', so the read returns the last five bytes, fewer than the
  // buffer holds.
  EXPECT_EQ(FileRead(buffer, &done, &h, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer, done), "world");
  done = 99;
  EXPECT_EQ(FileRead(buffer, &done, &h, sizeof buffer), 0);  // at the end
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_EQ(ReadWholeFile("data"), "hello world");
}

TEST_F(FileTest, TransferErrors) {
  WriteWholeFile("data", "abc");
  FileHandle reader = OpenOrFail("data", FILE_READ);
  FileHandle writer = OpenOrFail("data", FILE_WRITE);
  FileHandle closed{};
  char buffer[8];
  // Starting at 5 shows the count is cleared even when the call fails.
  uint64_t done = 5;
  constexpr uint64_t kTooMany = uint64_t{1} << 31;

  // FileRead takes buffer, count, handle and size, while FileWrite takes handle, count, data and
  // size. A null handle or a null count gives -18, a closed handle -10, and a size of 2^31 or more
  // gives -11.
  EXPECT_EQ(FileRead(buffer, &done, nullptr, 1), -18);
  EXPECT_EQ(done, 0u);  // cleared before anything else
  EXPECT_EQ(FileRead(buffer, nullptr, &reader, 1), -18);
  EXPECT_EQ(FileRead(buffer, &done, &closed, 1), -10);
  EXPECT_EQ(FileRead(buffer, &done, &reader, kTooMany), -11);
  EXPECT_EQ(FileRead(buffer, &done, &writer, 1), -2);  // not open for reading
  EXPECT_EQ(FileRead(nullptr, &done, &reader, 1), -2);

  EXPECT_EQ(FileWrite(nullptr, &done, "x", 1), -18);
  EXPECT_EQ(FileWrite(&writer, nullptr, "x", 1), -18);
  EXPECT_EQ(FileWrite(&closed, &done, "x", 1), -10);
  EXPECT_EQ(FileWrite(&writer, &done, "x", kTooMany), -11);
  EXPECT_EQ(FileWrite(&reader, &done, "x", 1), -2);  // not open for writing
  EXPECT_EQ(done, 0u);

  EXPECT_EQ(FileClose(&reader), 0);
  EXPECT_EQ(FileClose(&writer), 0);
  // None of the refused calls wrote anything.
  EXPECT_EQ(ReadWholeFile("data"), "abc");
}

TEST_F(FileTest, SeekRules) {
  WriteWholeFile("data", "abc");
  FileHandle h = OpenOrFail("data", FILE_READ);
  FileHandle appender = OpenOrFail("data", FILE_APPEND);
  FileHandle closed{};
  EXPECT_EQ(FileSeek(nullptr, 0), -2);
  EXPECT_EQ(FileSeek(&closed, 0), -10);
  // An append handle refuses any seek with -1.
  EXPECT_EQ(FileSeek(&appender, 0), -1);
  // The same 2^31 limit as for transfers. The largest value below it is accepted although the file
  // holds only 3 bytes.
  EXPECT_EQ(FileSeek(&h, uint64_t{1} << 31), -11);
  EXPECT_EQ(FileSeek(&h, (uint64_t{1} << 31) - 1), 0);  // past the end is allowed
  EXPECT_EQ(FileSeek(&h, 1), 0);
  char c = 0;
  uint64_t done = 0;
  EXPECT_EQ(FileRead(&c, &done, &h, 1), 0);
  EXPECT_EQ(c, 'b');
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_EQ(FileClose(&appender), 0);
}

TEST_F(FileTest, AppendWritesAtTheEnd) {
  WriteWholeFile("log", "first\n");
  // FILE_CREATE on an existing file keeps its content, and the write lands after it without a
  // seek.
  FileHandle h = OpenOrFail("log", FILE_APPEND | FILE_CREATE);
  uint64_t done = 0;
  EXPECT_EQ(FileWrite(&h, &done, "second\n", 7), 0);
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_EQ(ReadWholeFile("log"), "first\nsecond\n");
}

TEST_F(FileTest, SizeIsTheFull64Bits) {
  // 5 << 30 is 5368709120, beyond 32 bits, so a size cut to 32 bits would not match. The sparse
  // file takes no real disk space.
  constexpr uint64_t kFiveGiB = uint64_t{5} << 30;
  const int fd = open("sparse", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFiveGiB)), 0);
  close(fd);

  FileHandle h = OpenOrFail("sparse", FILE_READ);
  uint64_t size = 1;
  EXPECT_EQ(FileSize(&size, &h), 0);
  EXPECT_EQ(size, kFiveGiB);
  EXPECT_EQ(FileSize(nullptr, &h), -2);
  FileHandle closed{};
  EXPECT_EQ(FileSize(&size, &closed), -10);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(FileSize(&size, nullptr), -2);
  EXPECT_EQ(FileClose(&h), 0);
}

TEST_F(FileTest, CloseRules) {
  EXPECT_EQ(FileClose(nullptr), -2);
  FileHandle closed{};
  EXPECT_EQ(FileClose(&closed), -10);

  FileHandle h = OpenOrFail("f", FILE_WRITE | FILE_CREATE, FILE_LOCK_EXCLUSIVE);
  // Closing also drops the exclusive lock's mode, and the handle can then be opened again; a
  // second close gives -10.
  EXPECT_EQ(FileClose(&h), 0);
  EXPECT_EQ(h.open, 0u);
  EXPECT_EQ(h.lockMode, 0u);
  EXPECT_EQ(FileClose(&h), -10);
}

// A close that reports an I/O error (as a network file system may) has
// still released the number on Linux; a retry must not close whatever file
// got that number next.
TEST_F(FileTest, FailedCloseNeverClosesAReusedDescriptor) {
  FileHandle h = OpenOrFail("f", FILE_WRITE | FILE_CREATE);
  const int number = static_cast<int>(h.descriptor);
  // The real close succeeds, but FileClose sees EIO, returns -2 and leaves the handle marked open.
  failNextClose = true;
  EXPECT_EQ(FileClose(&h), -2);
  EXPECT_EQ(h.open, 1u);  // a failed close keeps the handle marked open

  const int other = open("g", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Asserted so the rest of the test really has a reused number to protect. The retried FileClose
  // must fail without touching it.
  ASSERT_EQ(other, number);  // the lowest free number comes back
  EXPECT_EQ(FileClose(&h), -2);
  EXPECT_NE(fcntl(other, F_GETFD), -1) << "the other file's descriptor was closed";
  close(other);
}

TEST_F(FileTest, DescriptorsAreCloseOnExec) {
  WriteWholeFile("f", "x");
  const uint32_t flagSets[] = {FILE_READ, FILE_WRITE, FILE_APPEND,
                               FILE_WRITE | FILE_CREATE | FILE_TRUNCATE};
  for (const uint32_t flags : flagSets) {
    FileHandle h = OpenOrFail("f", flags);
    // Checked for read, write, append, and create with truncation, so no opening path leaves the
    // descriptor inheritable across exec.
    EXPECT_TRUE(fcntl(static_cast<int>(h.descriptor), F_GETFD) & FD_CLOEXEC) << flags;
    EXPECT_EQ(FileClose(&h), 0);
  }
}

TEST_F(FileTest, FlushFlagFlushesBufferedStandardStreams) {
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "FILE_FLUSH" : "without FILE_FLUSH");
    FILE* stream = fopen("buffered", "w");
    ASSERT_NE(stream, nullptr);
    static char buffer[BUFSIZ];
    // A full buffer of BUFSIZ keeps "pending" in memory, so the file on disk stays empty until the
    // stream is flushed.
    setvbuf(stream, buffer, _IOFBF, sizeof buffer);
    fputs("pending", stream);
    ASSERT_EQ(ReadWholeFile("buffered"), "");

    FileHandle h = OpenOrFail("out", FILE_WRITE | FILE_CREATE | (flush ? FILE_FLUSH : 0));
    uint64_t done = 0;
    EXPECT_EQ(FileWrite(&h, &done, "x", 1), 0);
    // The write through the handle is what is checked. With FILE_FLUSH the other stream's pending
    // bytes are on disk by then; without it they are not.
    EXPECT_EQ(ReadWholeFile("buffered"), flush ? "pending" : "");
    EXPECT_EQ(FileClose(&h), 0);
    fclose(stream);
  }
}

// The old content must be overwritten with zeros and pushed to the disk
// before the cut, also when the file is opened for appending (where every
// write would otherwise land behind the old content).
TEST_F(FileTest, TruncateWipesTheOldBytesBeforeTheCut) {
  // 10000 bytes of 0xAB, for both a plain write handle and an append handle with truncation.
  const std::string old(10000, '\xAB');
  for (const uint32_t flags : {FILE_WRITE | FILE_CREATE | FILE_TRUNCATE,
                               FILE_WRITE | FILE_APPEND | FILE_TRUNCATE}) {
    SCOPED_TRACE(flags);
    WriteWholeFile("secret", old);
    // Reset before arming, so calls from the previous round or from WriteWholeFile are not
    // counted.
    observer = CutObserver{};
    observer.viewer = open("secret", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(observer.viewer, 0);
    observer.armed = true;

    FileHandle h = OpenOrFail("secret", flags);
    observer.armed = false;
    close(observer.viewer);

    // The sync comes before the cut. At the cut, the viewer still sees all 10000 bytes in place,
    // each one zero.
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"fdatasync", "ftruncate"}));
    EXPECT_EQ(observer.bytesAtCut.size(), old.size());
    EXPECT_EQ(NonZeroBytes(observer.bytesAtCut), 0u);
    uint64_t size = 1;
    EXPECT_EQ(FileSize(&size, &h), 0);
    EXPECT_EQ(size, 0u);
    uint64_t done = 0;
    // Even on the append handle, "new" is the whole file afterwards, because the file is empty
    // once opened.
    EXPECT_EQ(FileWrite(&h, &done, "new", 3), 0);
    EXPECT_EQ(FileClose(&h), 0);
    EXPECT_EQ(ReadWholeFile("secret"), "new");
  }
}

TEST_F(FileTest, TruncateOfADeviceWritesToIt) {
  // A character device can be opened with truncation, and the handle then writes all 4 bytes.
  FileHandle h = OpenOrFail("/dev/null", FILE_WRITE | FILE_CREATE | FILE_TRUNCATE);
  uint64_t done = 0;
  EXPECT_EQ(FileWrite(&h, &done, "gone", 4), 0);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(FileClose(&h), 0);
}

TEST_F(FileTest, TruncateOfAnEmptyFileNeedsNoWipe) {
  WriteWholeFile("empty", "");
  observer.viewer = open("empty", O_RDONLY | O_CLOEXEC);
  observer.armed = true;
  FileHandle h = OpenOrFail("empty", FILE_WRITE | FILE_TRUNCATE);
  observer.armed = false;
  close(observer.viewer);
  // With no old bytes to overwrite, nothing is synced before the cut.
  EXPECT_EQ(observer.calls, std::vector<std::string>{"ftruncate"});
  EXPECT_EQ(FileClose(&h), 0);
}

TEST_F(FileTest, DeleteWipesThenRemoves) {
  const std::string old(5000, 'S');
  WriteWholeFile("result", old);
  observer.viewer = open("result", O_RDONLY | O_CLOEXEC);
  observer.armed = true;
  EXPECT_EQ(FileDelete("result"), 0);
  observer.armed = false;
  close(observer.viewer);

  // Deletion follows the same order as truncation: the 5000 bytes are zeroed and synced while the
  // name still exists, and only then unlinked.
  EXPECT_EQ(observer.calls, (std::vector<std::string>{"fdatasync", "unlink"}));
  EXPECT_EQ(observer.bytesAtCut.size(), old.size());
  EXPECT_EQ(NonZeroBytes(observer.bytesAtCut), 0u);
  EXPECT_FALSE(std::filesystem::exists("result"));
}

TEST_F(FileTest, DeleteCases) {
  // A missing file, or a missing folder on its path, counts as already deleted and returns 0.
  EXPECT_EQ(FileDelete("never-there"), 0);
  EXPECT_EQ(FileDelete("no/such/dir/file"), 0);
  WriteWholeFile("empty", "");
  EXPECT_EQ(FileDelete("empty"), 0);
  EXPECT_FALSE(std::filesystem::exists("empty"));
  WriteWholeFile("mar|ked", "x");  // the marker is removed before use
  WriteWholeFile("marked", "y");
  // "mar|ked" removes "marked"; the file whose name really contains the bar stays.
  EXPECT_EQ(FileDelete("mar|ked"), 0);
  EXPECT_FALSE(std::filesystem::exists("marked"));
  EXPECT_TRUE(std::filesystem::exists("mar|ked"));

  std::filesystem::create_directory("dir");
  // A folder is refused with -1 and left in place.
  EXPECT_EQ(FileDelete("dir"), -1);
  EXPECT_TRUE(std::filesystem::is_directory("dir"));
}

TEST_F(FileTest, StatTypesAndPermissions) {
  std::filesystem::create_directory("dir");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  struct Case {
    const char* path;
    mode_t mode;  // 0: leave as it is
    uint32_t type;
    uint32_t permissions;
  };
  // Owner weights add up: 0600 is 1+6=7, 0700 is 1+6+8=15, and 0077 sets only group and other
  // bits, so it weighs 0. The fifo is created with 0600 and so weighs 7.
  const Case cases[] = {
      {"rw", 0600, FILE_TYPE_REGULAR, 7},   {"r", 0400, FILE_TYPE_REGULAR, 1},
      {"w", 0200, FILE_TYPE_REGULAR, 6},    {"rwx", 0700, FILE_TYPE_REGULAR, 15},
      {"none", 0077, FILE_TYPE_REGULAR, 0}, {"dir", 0, FILE_TYPE_DIRECTORY, 0},
      {"fifo", 0, FILE_TYPE_OTHER, 7},      {"/dev/null", 0, FILE_TYPE_CHARACTER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.mode != 0) {
      WriteWholeFile(c.path, "four");
      ASSERT_EQ(chmod(c.path, c.mode), 0);
    }
    FileInfo info{};
    ASSERT_EQ(FileStat(&info, c.path), 0);
    EXPECT_EQ(info.type, c.type);
    // The folder's and the device's modes are not set by the test, so their permissions are not
    // checked.
    if (c.mode != 0 || c.type == FILE_TYPE_OTHER) {
      EXPECT_EQ(info.permissions, c.permissions);
    }
    if (c.type == FILE_TYPE_REGULAR) {
      EXPECT_EQ(info.size, 4);
    }
  }
}

TEST_F(FileTest, StatTimesAreSecondsSince2000) {
  WriteWholeFile("f", "x");
  // utimensat takes the access time first and the modification time second. The nanosecond parts
  // are set so that dropping them shows.
  const timespec times[2] = {{1200000000, 999999999}, {1000000000, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, "f", times, 0), 0);
  tm epoch2000{};
  epoch2000.tm_year = 100;
  epoch2000.tm_mday = 1;
  // timegm of 2000-01-01 in UTC gives 946684800, so a modification time of 1000000000 is expected
  // as 53315200.
  const time_t offset = timegm(&epoch2000);
  struct stat st {};
  // Read after utimensat, which itself moves the change time to now.
  ASSERT_EQ(stat("f", &st), 0);

  FileInfo info{};
  ASSERT_EQ(FileStat(&info, "f"), 0);
  EXPECT_EQ(info.accessed.seconds, 1200000000 - offset);
  EXPECT_EQ(info.modified.seconds, 1000000000 - offset);
  EXPECT_EQ(info.created.seconds, st.st_ctime - offset);
  // All fractions come out 0, although 999999999 and 500000000 nanoseconds were set.
  EXPECT_EQ(info.accessed.fraction, 0u);
  EXPECT_EQ(info.modified.fraction, 0u);
  EXPECT_EQ(info.created.fraction, 0u);
}

TEST_F(FileTest, StatFailures) {
  FileInfo info{};
  EXPECT_EQ(FileStat(nullptr, "f"), -1);
  EXPECT_EQ(FileStat(&info, nullptr), -1);
  EXPECT_EQ(FileStat(&info, "absent"), -2);
  WriteWholeFile("file", "x");
  // A path that runs through a regular file fails with ENOTDIR, which FileStat also reports as -2.
  EXPECT_EQ(FileStat(&info, "file/inside"), -2);
}

}  // namespace
