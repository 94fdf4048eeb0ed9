/*
 * Checks the whole-file helpers against independent means: stdio fgetc for contents, a raw POSIX
 * descriptor for replacement, and chmod for mode bits. Each test works in its own ScratchFolder.
 * Failures reported through ADD_FAILURE are caught with EXPECT_NONFATAL_FAILURE from gtest-spi,
 * which also requires the given text in the failure message.
 */
#include "testsupport/files.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// What the file holds, read with the C library as an independent reader.
std::string ReadWithStdio(const fs::path& path) {
  std::string bytes;
  FILE* file = fopen(path.c_str(), "rb");
  // "<missing>" differs from any content the tests write, including the empty text.
  if (file == nullptr) return "<missing>";
  for (int c; (c = fgetc(file)) != EOF;) bytes += static_cast<char>(c);
  fclose(file);
  return bytes;
}

TEST(WholeFile, WritesAndReadsEveryByte) {
  const ScratchFolder folder;
  std::string all;
  // 7 is odd, so i * 7 modulo 256 takes every byte value once in each 256 steps; 40 rounds give
  // 10,240 bytes.
  for (int i = 0; i < 256 * 40; ++i) all += static_cast<char>(i * 7);
  // The 5-byte length keeps the embedded NUL, and CR LF checks that no newline translation
  // happens.
  for (const std::string& bytes : {std::string(), std::string("a\0b\r\n", 5), all}) {
    WriteWholeFile(folder / "f", bytes);
    EXPECT_EQ(ReadWithStdio(folder / "f"), bytes);
    EXPECT_EQ(ReadWholeFile(folder / "f"), bytes);
  }
  // After 10,240 bytes, "short" must leave no old tail, which shows that trunc is in effect.
  WriteWholeFile(folder / "f", "short");  // replaces, does not overwrite in place
  EXPECT_EQ(ReadWholeFile(folder / "f"), "short");
}

TEST(WholeFile, BytesAreTheSameAsText) {
  const ScratchFolder folder;
  const std::vector<uint8_t> bytes = {0, 1, 0x7F, 0x80, 0xFF, '\n', 0};
  WriteWholeFile(folder / "f", bytes);
  EXPECT_EQ(ReadWithStdio(folder / "f"), std::string("\0\x01\x7F\x80\xFF\n\0", 7));
  EXPECT_EQ(ReadWholeFileBytes(folder / "f"), bytes);
  EXPECT_TRUE(ReadWholeFileBytes(folder / "missing").empty());
}

TEST(WholeFile, WriteMakesTheFoldersAbove) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "a" / "b" / "c.txt", "deep");
  EXPECT_EQ(ReadWithStdio(folder / "a" / "b" / "c.txt"), "deep");
}

TEST(WholeFile, AFileThatCannotBeWrittenFailsTheTest) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "plain", "x");
  // The parent is a regular file, so neither the folders nor the file can be made.
  EXPECT_NONFATAL_FAILURE(WriteWholeFile(folder / "plain" / "below", "y"),
                          "cannot write the test file");
  // The path is the scratch folder itself, which ofstream cannot open for writing.
  EXPECT_NONFATAL_FAILURE(WriteWholeFile(folder.path(), "y"), "cannot write");
}

TEST(WholeFile, ReplacingSwapsInANewFileAndLeavesNoTemporary) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "control", "old");
  // The descriptor is opened before the replacement, so it refers to the old file.
  const int held = open((folder / "control").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ReplaceWholeFile(folder / "control", "new text");
  EXPECT_EQ(ReadWithStdio(folder / "control"), "new text");
  EXPECT_EQ(FolderNames(folder.path()), std::set<std::string>{"control"});
  // A reader that had the old file open still has the old file, whole.
  char old[8] = {};
  // rename swaps the name to the new file while the held descriptor keeps the old one, so 3 bytes
  // come back; old was zeroed, so STREQ sees a terminated string.
  EXPECT_EQ(read(held, old, sizeof old), 3);
  EXPECT_STREQ(old, "old");
  close(held);
  fs::create_directories(folder / "busy" / "inside");
  // Renaming a file over a non-empty folder fails, which must be reported.
  EXPECT_NONFATAL_FAILURE(ReplaceWholeFile(folder / "busy", "y"),
                          "cannot replace the test file");
}

TEST(WholeFile, AMissingFileReadsEmpty) {
  const ScratchFolder folder;
  EXPECT_EQ(ReadWholeFile(folder / "missing"), "");
}

TEST(FileExists, SeesFilesFoldersAndDanglingLinks) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "file", "");
  // create_symlink takes the target first: "dangling" points at "nowhere", which does not exist.
  fs::create_symlink(folder / "nowhere", folder / "dangling");
  EXPECT_TRUE(FileExists(folder / "file"));
  EXPECT_TRUE(FileExists(folder.path()));
  EXPECT_TRUE(FileExists(folder / "dangling"));
  EXPECT_FALSE(FileExists(folder / "nowhere"));
  // A name below a regular file gives an error, which FileExists reports as false.
  EXPECT_FALSE(FileExists(folder / "file" / "below"));
}

TEST(FolderNames, ListsTheEntries) {
  const ScratchFolder folder;
  EXPECT_TRUE(FolderNames(folder.path()).empty());
  WriteWholeFile(folder / "b", "");
  fs::create_directory(folder / "a");
  EXPECT_EQ(FolderNames(folder.path()), (std::set<std::string>{"a", "b"}));
}

TEST(ModeBits, AreThoseOfTheFile) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "f", "");
  // 04711 and 01777 check that the set-user and sticky bits survive the 07777 mask.
  for (unsigned mode : {0600u, 0755u, 04711u, 01777u}) {
    ASSERT_EQ(chmod((folder / "f").c_str(), mode), 0);
    EXPECT_EQ(ModeBits(folder / "f"), mode);
  }
  EXPECT_EQ(ModeBits(folder / "missing"), ~0u);
}

}  // namespace
