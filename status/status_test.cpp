// tvx-status against client folders laid out by hand: the queue file is
// written byte by byte at the offsets of its published layout (not through
// the queue's own encoder), the JSON is read back by Python's json module,
// and times are checked against the C library's gmtime.
#include "status/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kUnixAt2000 = 946684800;
constexpr int64_t kReceived = 850000000;  // seconds since 2000, in December 2026
// Three days and an hour after receipt.
constexpr int64_t kDeadline = kReceived + 3 * 86400 + 3600;

// A queue file image, filled field by field at the layout's offsets.
class QueueImage {
 public:
  // 7072 bytes, the size the damaged-queue messages expect for a whole queue. The version word is
  // set to 401.
  QueueImage() : bytes_(7072, '\0') { Word(0, 401); }
  // Little-endian: 401 is stored as the bytes 0x91, 0x01, 0, 0.
  void Word(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(value >> (8 * i));
  }
  // Low word first, so the 64-bit value spans at and at + 4 in little-endian order.
  void Seconds(size_t at, int64_t seconds) {
    Word(at, static_cast<uint32_t>(seconds));
    Word(at + 4, static_cast<uint32_t>(static_cast<uint64_t>(seconds) >> 32));
  }
  // Slots are 704 bytes apart, after the words at 0 and 4. The received time differs by index, so
  // each slot has its own. The core number 0xd1 is read back as 209 in JSON and as d1 in text.
  void Slot(uint32_t index, uint32_t state, uint32_t core = 0xd1,
            const std::string& name = "Dev core", bool deadline = false) {
    const size_t base = 8 + 704 * index;
    Word(base, state);
    Seconds(base + 8, kReceived + index);
    Seconds(base + 24, kReceived + 7200);  // completed
    Word(base + 40, deadline ? 1 : 0);
    Word(base + 176 + 0, 500);
    Word(base + 176 + 4, core);
    bytes_.replace(base + 176 + 96, name.size(), name);
    // The deadline time is always written; only the flag at base + 40 decides whether the view
    // shows it.
    Seconds(base + 688, kDeadline);
  }
  // Without this call the word stays 0, so slot 0 is current.
  void Current(uint32_t index) { Word(4, index); }
  std::string Cut(size_t size) const { return bytes_.substr(0, size); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A progress record as a core writes it.
std::string ProgressRecord(const std::string& unit, uint32_t total, uint32_t done,
                           size_t size = 512) {
  // The whole record is built and then cut to size: the unit name at 4, total and done as
  // little-endian words at 84 and 88. A size of 511 gives the record one byte short that the view
  // must ignore.
  std::string record(512, '\0');
  record.replace(4, unit.size(), unit);
  for (int i = 0; i < 4; ++i) {
    record[84 + i] = static_cast<char>(total >> (8 * i));
    record[88 + i] = static_cast<char>(done >> (8 * i));
  }
  return record.substr(0, size);
}

std::string Iso(int64_t secondsSince2000) {
  // The expected ISO text comes from the C library, apart from QueueCalendar.
  const time_t unix = static_cast<time_t>(secondsSince2000 + kUnixAt2000);
  struct tm at = {};
  gmtime_r(&unix, &at);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &at);
  return text;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A scratch client folder, removed afterwards.
class StatusFolder : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir / "work"); }

  void Write(const fs::path& relative, const std::string& bytes) const {
    testsupport::WriteWholeFile(dir / relative, bytes);
  }

  // Runs StatusCommand as the program would, with argv[0] first and both outputs caught in memory
  // streams.
  Outcome Run(std::vector<std::string> args) const {
    std::vector<const char*> argv = {"tvx-status"};
    for (const auto& a : args) argv.push_back(a.c_str());
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0;
    size_t errSize = 0;
    FILE* out = open_memstream(&outText, &outSize);
    FILE* err = open_memstream(&errText, &errSize);
    Outcome outcome;
    outcome.status = StatusCommand(static_cast<int>(argv.size()), argv.data(), out, err);
    // open_memstream sets the text pointer and size only on a flush or close, so both streams are
    // closed before their text is read.
    std::fclose(out);
    std::fclose(err);
    outcome.out.assign(outText, outSize);
    outcome.err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
    return outcome;
  }

  // The JSON output of tvx-status as Python's json module reads it, one
  // "index state core deadline percent" line per slot, then the log lines.
  std::string JsonSummary() const {
    const Outcome run = Run({dir.string(), "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The JSON is written beside the scratch folder, not inside it, so the folder's files stay as
    // the test laid them out.
    const fs::path json = dir.string() + ".json";
    testsupport::WriteWholeFile(json, run.out);
    // A missing member prints as None through s.get, and ascii() writes non-ASCII code points as
    // escapes, so the summary is plain text to compare.
    const std::string command =
        "python3 -c 'import json,sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "print(\"current\", d[\"current\"], len(d[\"slots\"]))\n"
        "for s in d[\"slots\"]:\n"
        "  p = s.get(\"progress\")\n"
        "  print(s[\"index\"], s[\"state\"], s.get(\"core\"), s.get(\"coreName\"),\n"
        "        s.get(\"deadline\"), s.get(\"finished\"), p and (p[\"unit\"], "
        "p[\"percent\"]))\n"
        "for line in d[\"log\"]: print(\"log\", ascii(line))\n"
        "' " +
        json.string();
    FILE* python = popen(command.c_str(), "r");
    std::string summary;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, python)) > 0) summary.append(chunk, n);
    // A Python error, such as JSON it cannot parse, shows as a nonzero status from pclose.
    EXPECT_EQ(pclose(python), 0) << run.out;
    fs::remove(json);
    return summary;
  }

  const testsupport::ScratchFolder scratch_{"tvx-status"};
  const fs::path dir = scratch_.path();
};

TEST_F(StatusFolder, ShowsEveryStateWithTheActiveUnitsProgress) {
  QueueImage queue;
  // Slots 0 and 6 to 9 stay zero, which the view shows as empty.
  queue.Slot(1, 1, 0xd1, "Dev core", true);  // ready, with a deadline
  queue.Slot(2, 2, 0xa7, "Other");           // done
  queue.Slot(3, 4);                          // fetching
  queue.Slot(4, 1, 0xd1, "Dev core", true);  // current, begun by its core
  queue.Slot(5, 7);                          // unknown
  queue.Current(4);
  Write("queue.dat", queue.bytes());
  Write("work/wuinfo_04.dat", ProgressRecord("p4711", 2000, 940));
  Write("work/wuinfo_01.dat", ProgressRecord("p1", 10, 10));  // not current: no effect

  const std::string deadline = "'" + Iso(kDeadline) + "'";
  const std::string finished = "'" + Iso(kReceived + 7200) + "'";
  // Traced: 940 of 2000 steps is 47%. Fetching and empty slots carry only index and state, so
  // their other members are None. Slots 2 and 5 have the deadline flag at 0, so their deadline is
  // None even though a time is stored. 0xa7 reads as 167.
  const std::string expected =
      "current 4 10\n"
      "0 empty None None None None None\n"
      "1 ready 209 Dev core " +
      Iso(kDeadline) +
      " None None\n"
      "2 done 167 Other None " +
      Iso(kReceived + 7200) +
      " None\n"
      "3 fetching None None None None None\n"
      "4 active 209 Dev core " +
      Iso(kDeadline) +
      " None ('p4711', 47)\n"
      "5 unknown 209 Dev core None None None\n"
      "6 empty None None None None None\n"
      "7 empty None None None None None\n"
      "8 empty None None None None None\n"
      "9 empty None None None None None\n";
  EXPECT_EQ(JsonSummary(), expected);

  const Outcome text = Run({dir.string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("04 * active    \"Dev core\" (core d1)"), std::string::npos)
      << text.out;
  // At 47% the bar fills four of its ten cells.
  EXPECT_NE(text.out.find("     [||||______] 47%  unit \"p4711\", 940 of 2000 steps\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("01   ready     \"Dev core\""), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("02   done      \"Other\" (core a7)"), std::string::npos);
  EXPECT_NE(text.out.find("03   fetching\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("05   unknown   (state 7)"), std::string::npos) << text.out;
  // No TVXlog.txt was written, so the text view says so instead of showing lines.
  EXPECT_NE(text.out.find("No log (TVXlog.txt) in this folder."), std::string::npos);
}

// The current unit counts as active only once its core has written a whole
// progress record; the bar is as the progress page draws it.
TEST_F(StatusFolder, ProgressOfTheCurrentUnit) {
  struct Case {
    std::string record;  // empty: no progress file
    const char* state;
    const char* bar;
  };
  // The cases run in order in one folder, and each removes the record of the one before. At 0 of 0
  // the bar shows 0%; at 150 of 100 it shows 150% with a full bar.
  const Case cases[] = {
      {"", "ready", nullptr},
      {ProgressRecord("u", 2000, 940, 511), "ready", nullptr},
      {ProgressRecord("u", 0, 0), "active", "[__________] 0%"},
      {ProgressRecord("u", 100, 5), "active", "[__________] 5%"},
      {ProgressRecord("u", 100, 100), "active", "[||||||||||] 100%"},
      {ProgressRecord("u", 100, 150), "active", "[||||||||||] 150%"},
  };
  for (const Case& c : cases) {
    QueueImage queue;
    queue.Slot(0, 1);
    Write("queue.dat", queue.bytes());
    fs::remove(dir / "work/wuinfo_00.dat");
    if (!c.record.empty()) Write("work/wuinfo_00.dat", c.record);
    const Outcome run = Run({dir.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    SCOPED_TRACE(run.out);
    EXPECT_NE(run.out.find(std::string("00 * ") + c.state), std::string::npos);
    if (c.bar != nullptr) {
      EXPECT_NE(run.out.find(c.bar), std::string::npos);
    } else {
      EXPECT_EQ(run.out.find('['), std::string::npos);
    }
  }
}

TEST_F(StatusFolder, MissingOrDamagedQueueFailsClearly) {
  QueueImage queue;
  QueueImage old;
  // With the version word at 324 the load asks for the client to convert the queue; with 7 it
  // reports no known version.
  old.Word(0, 324);
  QueueImage unknown;
  unknown.Word(0, 7);
  struct Case {
    std::string bytes;
    bool present;
    const char* says;
  };
  // An empty file that exists reads as 0 bytes; a file that does not exist gives the strerror text
  // of ENOENT.
  const Case cases[] = {
      {"", false, "queue.dat: No such file or directory"},
      {"", true, "is damaged: 0 bytes, where a whole queue has 7072"},
      {queue.Cut(3), true, "is damaged: 3 bytes"},
      {queue.Cut(7071), true, "is damaged: 7071 bytes"},
      {old.Cut(7048), true, "was written by an older client"},
      {unknown.bytes(), true, "holds no known queue version"},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "queue.dat");
    if (c.present) Write("queue.dat", c.bytes);
    const Outcome run = Run({dir.string(), "--json"});
    EXPECT_EQ(run.status, 1);
    // A failed load prints nothing on out, even with --json.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tvx-status: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A folder that does not exist fails when it is opened, before any queue is read.
  const Outcome noFolder = Run({(dir / "nothing").string()});
  EXPECT_EQ(noFolder.status, 1);
  EXPECT_NE(noFolder.err.find("cannot open the folder"), std::string::npos);
}

// Whoever owns the folder cannot make the reader follow a link elsewhere or
// hang on a FIFO.
TEST_F(StatusFolder, ReadsOnlyRegularFilesOfTheFolder) {
  QueueImage queue;
  queue.Slot(0, 1);
  Write("elsewhere.dat", queue.bytes());
  // O_NOFOLLOW makes opening the link fail, so a valid queue elsewhere still gives exit 1.
  fs::create_symlink(dir / "elsewhere.dat", dir / "queue.dat");
  const Outcome linked = Run({dir.string()});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("queue.dat"), std::string::npos);

  fs::remove(dir / "queue.dat");
  Write("queue.dat", queue.bytes());
  // Opened with O_NONBLOCK, a FIFO with no writer does not hold up the open. fstat then finds it
  // is not a regular file, and the log counts as missing.
  ASSERT_EQ(mkfifo((dir / "TVXlog.txt").c_str(), 0600), 0);
  const Outcome fifo = Run({dir.string()});
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_NE(fifo.out.find("No log"), std::string::npos);
}

TEST_F(StatusFolder, ChangesNothingInTheFolder) {
  QueueImage queue;
  queue.Slot(0, 1, 0xd1, "Dev core", true);
  Write("queue.dat", queue.bytes());
  Write("work/wuinfo_00.dat", ProgressRecord("u", 10, 3));
  Write("TVXlog.txt", "[20:00:00] one\r\n");
  chmod(dir.c_str(), 0555);  // as a reader without write permission sees it

  // Records mode, size and modification time of the folder and of each entry. lstat describes
  // links themselves, and the folder's own time changes when an entry is added or removed.
  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    std::vector<fs::path> paths = {dir};
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      paths.push_back(entry.path());
    }
    for (const fs::path& path : paths) {
      struct stat facts = {};
      lstat(path.c_str(), &facts);
      std::ostringstream line;
      line << facts.st_mode << ' ' << facts.st_size << ' ' << facts.st_mtim.tv_sec << '.'
           << facts.st_mtim.tv_nsec;
      files[path.string()] = line.str();
    }
    return files;
  };
  const auto before = snapshot();
  EXPECT_EQ(Run({dir.string()}).status, 0);
  EXPECT_EQ(Run({dir.string(), "--json"}).status, 0);
  EXPECT_EQ(snapshot(), before);
  // Write permission is given back so the scratch folder can be removed.
  chmod(dir.c_str(), 0700);
}

// The end of a long log, however its lines end; what a core put in its log
// lines reaches the terminal harmless and the JSON escaped.
TEST_F(StatusFolder, ShowsTheLastLinesOfTheLog) {
  QueueImage queue;
  Write("queue.dat", queue.bytes());
  std::string log;
  // At about twenty bytes a line, 3000 lines are far longer than the 16384 bytes read, so the tail
  // begins inside a line.
  for (int i = 0; i < 3000; ++i) log += "[20:00:00] line " + std::to_string(i) + "\r\n";
  // An escape sequence and the bytes 0xC2 0x9B test the escaping in both outputs. The last line
  // has no line end and still counts.
  log += "[20:00:01] core says \x1b[2Jhello\xc2\x9b\r\n";
  log += "[20:00:02] no line end yet";
  Write("TVXlog.txt", log);

  const std::string summary = JsonSummary();
  std::string expectedLog;
  for (int i = 2992; i < 3000; ++i) {
    expectedLog += "log '[20:00:00] line " + std::to_string(i) + "'\n";
  }
  expectedLog += "log '[20:00:01] core says \\x1b[2Jhello\\xc2\\x9b'\n";
  expectedLog += "log '[20:00:02] no line end yet'\n";
  EXPECT_NE(summary.find(expectedLog), std::string::npos) << summary;
  EXPECT_EQ(summary.find("line 2991'"), std::string::npos);

  const Outcome text = Run({dir.string()});
  EXPECT_NE(text.out.find("  [20:00:01] core says \\x1b[2Jhello\\xc2\\x9b\n"),
            std::string::npos)
      << text.out;
  // CR LF line ends are removed, so no '\r' reaches the text output.
  EXPECT_EQ(text.out.find('\r'), std::string::npos);
}

TEST_F(StatusFolder, RefusesUnknownArguments) {
  // "--jsn" starts with '-' but is no known option, so it is a usage error; a second folder
  // argument is one too.
  const Outcome run = Run({"--jsn"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("unexpected argument '--jsn'"), std::string::npos);
  EXPECT_NE(run.err.find("Usage: tvx-status [DIR] [--json]"), std::string::npos);
  EXPECT_EQ(Run({dir.string(), dir.string()}).status, 2);
}

}  // namespace
