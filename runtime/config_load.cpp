#include <cstring>

#include "runtime/config.h"
#include "runtime/config_internal.h"
#include "runtime/file.h"
#include "runtime/memory.h"

namespace {

// FileRead moves less than 2^31 bytes a call.
constexpr uint64_t kReadChunk = uint64_t{1} << 30;

bool ReadWhole(FileHandle* file, char* text, uint64_t size) {
  uint64_t have = 0;
  while (have < size) {
    const uint64_t want = size - have < kReadChunk ? size - have : kReadChunk;
    uint64_t done = 0;
    if (FileRead(text + have, &done, file, want) != 0 || done == 0) return false;
    have += done;
  }
  return true;
}

// Reads the entry lines of section s from *cursor on, cutting the text into
// keys and values in place, until a line starts with "[", has no "=" or no
// line feed. *cursor is left where the search for the next section starts;
// a line without "=" has had its line feed replaced by a zero, which confines
// that search to the line itself. 0, or -1 when memory runs out.
int ReadEntries(ConfigSection* s, char** cursor) {
  char* line = *cursor;
  while (*line != '[') {
    char* end = strchr(line, '\n');
    if (end == nullptr) break;  // a last line without a line feed is not taken
    *end = '\0';
    char* equals = strchr(line, '=');
    if (equals == nullptr) break;
    *equals = '\0';
    ConfigEntry* entry = ConfigAppendEntry(s);
    if (entry == nullptr) return -1;
    entry->key = line;
    entry->value = equals + 1;
    entry->state = CONFIG_LOADED;
    entry->size = static_cast<uint32_t>(end - line + 1);  // key, "=", value, line feed
    line = end + 1;
    while (*line == '\n') ++line;
  }
  *cursor = line;
  return 0;
}

// Cuts c->text into sections and entries. Every search stops at a zero byte,
// so a line the parse has cut ends the text as far as searches go.
int Parse(Config* c) {
  char* cursor = strchr(c->text, '[');
  while (cursor != nullptr) {
    char* name = cursor + 1;
    char* close = strchr(name, ']');
    if (close == nullptr) return 0;
    *close = '\0';
    ConfigSection* section = ConfigAppendSection(c);
    if (section == nullptr) return -1;
    section->name = name;
    section->size = static_cast<uint32_t>(close - name + 1);
    section->state = CONFIG_LOADED;
    // The character after "]" (the header's line feed) is skipped unseen.
    if (close[1] == '\0') return 0;
    cursor = close + 2;
    if (ReadEntries(section, &cursor) != 0) return -1;
    cursor = strchr(cursor, '[');
  }
  return 0;
}

int LoadFile(Config* c, const char* path) {
  FileHandle file{};
  const int opened = FileOpen(&file, path, FILE_READ, FILE_LOCK_SHARED);
  if (opened != 0) return opened;
  uint64_t size = 0;
  const int sized = FileSize(&size, &file);
  if (sized != 0) {
    FileClose(&file);
    return sized;
  }
  ConfigReleaseRecords(c);
  char* text = size == 0 ? nullptr : static_cast<char*>(MemAlloc(size + 1, MEM_NORMAL));
  if (text == nullptr || !ReadWhole(&file, text, size)) {
    MemFree(text);
    FileClose(&file);
    return -1;
  }
  FileClose(&file);
  c->text = text;  // MemAlloc zero-filled it, so it ends in a zero byte
  return Parse(c);
}

}  // namespace

int ConfigLoad(Config* c, const char* path) {
  if (c == nullptr) return -1;
  ConfigLockGuard guard(&c->lock);
  if (path != nullptr) return LoadFile(c, path);
  if (c->sectionCount != 0) return -1;
  ConfigReleaseRecords(c);
  return 0;
}
