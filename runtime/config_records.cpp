/*
 * Grows the section and entry arrays one zero-filled record at a time, frees what a Config owns,
 * and builds the one block behind a run-time entry. Release frees keys and names only for
 * CONFIG_ADDED records, since loaded ones point into the text, which is freed last.
 */
#include <cstring>

#include "runtime/config_internal.h"
#include "runtime/memory.h"

namespace {

// Grows an array of count records by exactly one, zero-filled; the settings
// file is small, so simplicity wins over fewer reallocations.
template <typename Record>
Record* AppendRecord(Record** array, uint32_t* count) {
  // Widening the count before adding one keeps the byte size from wrapping in 32-bit arithmetic.
  const uint64_t grown = (uint64_t{*count} + 1) * sizeof(Record);
  void* block = MemRealloc(*array, grown, MEM_NORMAL);
  // On failure neither *array nor *count has been touched.
  if (block == nullptr) return nullptr;
  *array = static_cast<Record*>(block);
  Record* added = &(*array)[*count];
  memset(static_cast<void*>(added), 0, sizeof(Record));
  ++*count;
  return added;
}

}  // namespace

ConfigSection* ConfigAppendSection(Config* c) {
  return AppendRecord(&c->sections, &c->sectionCount);
}

ConfigEntry* ConfigAppendEntry(ConfigSection* s) {
  return AppendRecord(&s->entries, &s->entryCount);
}

void ConfigReleaseRecords(Config* c) {
  for (uint32_t i = 0; i < c->sectionCount; ++i) {
    ConfigSection& section = c->sections[i];
    for (uint32_t j = 0; j < section.entryCount; ++j) {
      // The key starts the entry's block, so this frees its value too.
      if (section.entries[j].state == CONFIG_ADDED) MemFree(section.entries[j].key);
    }
    MemFree(section.entries);
    if (section.state == CONFIG_ADDED) MemFree(section.name);
  }
  c->sections = static_cast<ConfigSection*>(MemFree(c->sections));
  c->sectionCount = 0;
  c->text = static_cast<char*>(MemFree(c->text));
}

char* ConfigNewEntryBlock(const char* key, const char* value, uint32_t* size) {
  const size_t keyLength = strlen(key);
  const size_t valueLength = strlen(value);
  // For key "team" and value "0": 4 + 1 + 2 = 7 bytes.
  const uint64_t room = uint64_t{keyLength} + valueLength + 2;
  // The room must fit in ConfigEntry::size.
  if (room > UINT32_MAX) return nullptr;
  auto* block = static_cast<char*>(MemAlloc(room, MEM_NORMAL));
  if (block == nullptr) return nullptr;
  memcpy(block, key, keyLength + 1);
  memcpy(block + keyLength + 1, value, valueLength + 1);
  *size = static_cast<uint32_t>(room);
  return block;
}
