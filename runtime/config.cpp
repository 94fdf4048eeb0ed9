#include "runtime/config.h"

#include <cstring>

#include "runtime/config_internal.h"
#include "runtime/memory.h"

namespace {

// A stored name matches when it begins with the asked one. Deleted run-time
// entries have no key left and never match.
bool NameMatches(const char* asked, const char* stored) {
  const size_t length = strlen(asked);
  return stored != nullptr && length > 0 && strncmp(stored, asked, length) == 0;
}

ConfigSection* FindSection(Config* c, const char* name) {
  for (uint32_t i = 0; i < c->sectionCount; ++i) {
    if (NameMatches(name, c->sections[i].name)) return &c->sections[i];
  }
  return nullptr;
}

// The first matching entry of any state.
ConfigEntry* FindEntry(ConfigSection* s, const char* key) {
  for (uint32_t i = 0; i < s->entryCount; ++i) {
    if (NameMatches(key, s->entries[i].key)) return &s->entries[i];
  }
  return nullptr;
}

// Whether ConfigSave can write these so that loading gives them back: a line
// feed anywhere, "]" in a section name, "=" in a key, or "[" starting a key
// would split or end the line where it is read back.
bool Writable(const char* section, const char* key, const char* value) {
  if (strpbrk(section, "]\n") != nullptr) return false;
  if (strpbrk(key, "=\n") != nullptr || key[0] == '[') return false;
  return value == nullptr || strchr(value, '\n') == nullptr;
}

int AddEntry(ConfigSection* s, const char* key, const char* value) {
  uint32_t size = 0;
  char* block = ConfigNewEntryBlock(key, value, &size);
  if (block == nullptr) return -1;
  ConfigEntry* entry = ConfigAppendEntry(s);
  if (entry == nullptr) {
    MemFree(block);
    return -1;
  }
  entry->key = block;
  entry->value = block + strlen(key) + 1;
  entry->size = size;
  entry->state = CONFIG_ADDED;
  return 0;
}

int AddSection(Config* c, const char* name, const char* key, const char* value) {
  const size_t length = strlen(name);
  auto* copy = static_cast<char*>(MemAlloc(length + 1, MEM_NORMAL));
  if (copy == nullptr) return -1;
  memcpy(copy, name, length + 1);
  ConfigSection* section = ConfigAppendSection(c);
  if (section == nullptr) {
    MemFree(copy);
    return -1;
  }
  section->name = copy;
  section->size = static_cast<uint32_t>(length + 1);
  section->state = CONFIG_ADDED;
  return AddEntry(section, key, value);
}

int Delete(ConfigEntry* e) {
  if (e->state == CONFIG_ADDED) {
    e->key = static_cast<char*>(MemFree(e->key));
    e->value = nullptr;
  }
  e->state = CONFIG_DELETED;
  return 0;
}

// A new value goes behind the stored key in place when the entry has room
// for it (the stored key, not the asked one, which may be shorter); else the
// entry gets a block of its own. A loaded entry's new block holds the key as
// asked, a run-time entry keeps its stored key.
int Change(ConfigEntry* e, const char* askedKey, const char* value) {
  const size_t keyLength = strlen(e->key);
  const uint64_t needed = uint64_t{keyLength} + strlen(value) + 2;
  if (needed <= e->size) {
    memmove(e->key + keyLength + 1, value, strlen(value) + 1);
    e->value = e->key + keyLength + 1;
    if (e->state == CONFIG_DELETED) e->state = CONFIG_LOADED;
    return 0;
  }
  const char* key = e->state == CONFIG_ADDED ? e->key : askedKey;
  uint32_t size = 0;
  char* block = ConfigNewEntryBlock(key, value, &size);
  if (block == nullptr) return -1;
  if (e->state == CONFIG_ADDED) MemFree(e->key);
  e->key = block;
  e->value = block + strlen(block) + 1;
  e->size = size;
  e->state = CONFIG_ADDED;
  return 0;
}

}  // namespace

const char* ConfigGet(Config* c, const char* section, const char* key) {
  if (c == nullptr || section == nullptr || key == nullptr) return nullptr;
  ConfigLockGuard guard(&c->lock);
  for (uint32_t i = 0; i < c->sectionCount; ++i) {
    const ConfigSection& s = c->sections[i];
    if (!NameMatches(section, s.name)) continue;
    for (uint32_t j = 0; j < s.entryCount; ++j) {
      if (ConfigEntryIsLive(s.entries[j]) && NameMatches(key, s.entries[j].key)) {
        return s.entries[j].value;
      }
    }
  }
  return nullptr;
}

int ConfigSet(Config* c, const char* section, const char* key, const char* value) {
  if (c == nullptr || section == nullptr || key == nullptr) return -1;
  if (!Writable(section, key, value)) return -1;
  ConfigLockGuard guard(&c->lock);
  ConfigSection* s = FindSection(c, section);
  if (s == nullptr) return value != nullptr ? AddSection(c, section, key, value) : 0;
  ConfigEntry* e = FindEntry(s, key);
  if (e == nullptr) return value != nullptr ? AddEntry(s, key, value) : 0;
  if (value == nullptr) return Delete(e);
  return Change(e, key, value);
}

void ConfigFree(Config* c) {
  if (c == nullptr) return;
  {
    ConfigLockGuard guard(&c->lock);
    ConfigReleaseRecords(c);
  }
  MutexDestroy(&c->lock);
}
