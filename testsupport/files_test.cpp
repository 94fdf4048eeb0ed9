#include "testsupport/files.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  if (file == nullptr) return "<missing>";
  for (int c; (c = fgetc(file)) != EOF;) bytes += static_cast<char>(c);
  fclose(file);
  return bytes;
}

TEST(WholeFile, WritesAndReadsEveryByte) {
  const ScratchFolder folder;
  std::string all;
  for (int i = 0; i < 256 * 40; ++i) all += static_cast<char>(i * 7);
  for (const std::string& bytes : {std::string(), std::string("a\0b\r\n", 5), all}) {
    WriteWholeFile(folder / "f", bytes);
    EXPECT_EQ(ReadWithStdio(folder / "f"), bytes);
    EXPECT_EQ(ReadWholeFile(folder / "f"), bytes);
  }
  WriteWholeFile(folder / "f", "short");  // replaces, does not overwrite in place
  EXPECT_EQ(ReadWholeFile(folder / "f"), "short");
}

TEST(WholeFile, WriteMakesTheFoldersAbove) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "a" / "b" / "c.txt", "deep");
  EXPECT_EQ(ReadWithStdio(folder / "a" / "b" / "c.txt"), "deep");
}

TEST(WholeFile, AFileThatCannotBeWrittenFailsTheTest) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "plain", "x");
  EXPECT_NONFATAL_FAILURE(WriteWholeFile(folder / "plain" / "below", "y"),
                          "cannot write the test file");
  EXPECT_NONFATAL_FAILURE(WriteWholeFile(folder.path(), "y"), "cannot write");
}

TEST(WholeFile, AMissingFileReadsEmpty) {
  const ScratchFolder folder;
  EXPECT_EQ(ReadWholeFile(folder / "missing"), "");
}

TEST(FileExists, SeesFilesFoldersAndDanglingLinks) {
  const ScratchFolder folder;
  WriteWholeFile(folder / "file", "");
  fs::create_symlink(folder / "nowhere", folder / "dangling");
  EXPECT_TRUE(FileExists(folder / "file"));
  EXPECT_TRUE(FileExists(folder.path()));
  EXPECT_TRUE(FileExists(folder / "dangling"));
  EXPECT_FALSE(FileExists(folder / "nowhere"));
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
  for (unsigned mode : {0600u, 0755u, 04711u, 01777u}) {
    ASSERT_EQ(chmod((folder / "f").c_str(), mode), 0);
    EXPECT_EQ(ModeBits(folder / "f"), mode);
  }
  EXPECT_EQ(ModeBits(folder / "missing"), ~0u);
}

}  // namespace
