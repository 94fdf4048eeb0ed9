// The settings-file engine: a text file of sections and key=value lines.
//
//   [settings]
//   username=A
//   team=0
//
//   [core]
//   priority=96
//
// The engine knows nothing of the keys' meanings; every value is text. A
// Config is owned by its caller, zero-filled before first use, and is
// released only by ConfigFree. It carries its own lock: every operation holds
// it for its whole duration, so threads may share one Config.
//
// Loaded names, keys and values point into the loaded text; keys set at run
// time own one block each (key, zero, value, zero). Records are never removed
// from their arrays: deleting an entry only marks it. Nothing outside the
// form written by ConfigSave survives a load and a save (comments, text
// before the first section, anything after a line that ends the parse).
//
// Name matching, for sections and keys alike: an asked name matches a stored
// name that begins with it, byte for byte; an empty asked name matches
// nothing; the first match in stored order wins.
#pragma once

#include <cstdint>

#include "runtime/process.h"

// ConfigEntry::state and ConfigSection::state
inline constexpr int32_t CONFIG_DELETED = 0;
inline constexpr int32_t CONFIG_LOADED = 1;  // points into Config::text
inline constexpr int32_t CONFIG_ADDED = 2;   // owns its block

struct ConfigEntry {
  uint32_t size;  // room for key and value: key length + value length + 2
  int32_t state;  // CONFIG_*
  char* key;      // missing once a run-time entry is deleted
  char* value;
};

struct ConfigSection {
  uint32_t size;  // name length + 1
  int32_t state;  // CONFIG_LOADED or CONFIG_ADDED
  char* name;
  ConfigEntry* entries;  // in file order, then in order of addition
  uint32_t entryCount;
};

struct Config {
  char* text;  // the whole file as read, zero-terminated; cut up by the parse
  ConfigSection* sections;
  uint32_t sectionCount;
  Mutex lock;
};

// With a path: reads the file into c, replacing (and releasing) what c held
// before, once the file could be opened and its size taken. 0, also for a
// file that the parse stops early in; -1 if c is missing, the file is empty,
// short or too large, or memory runs out; otherwise the code of FileOpen (-2
// for a missing file, records kept) or FileSize.
// Without a path: makes an empty c empty; -1 if c holds sections.
int ConfigLoad(Config* c, const char* path);

// The value of the first live entry matching key in the matching sections,
// searched in order; nothing if there is none or an argument is missing. The
// text belongs to c and may change or move with the next ConfigSet or
// ConfigLoad: callers copy it before that.
const char* ConfigGet(Config* c, const char* section, const char* key);

// Sets key in section to value, adding the section or the entry when there is
// no match. With no value, deletes the first matching entry (a missing one is
// left missing). 0; -1 if c, section or key is missing, memory runs out, or a
// name or value could not be written and read back as it is: a section name
// holding "]" or a line feed, a key holding "=" or a line feed or beginning
// with "[", a value holding a line feed.
int ConfigSet(Config* c, const char* section, const char* key, const char* value);

// Writes c to path: each section with a live entry as "[name]", its live
// entries as "key=value", then an empty line, every line ending in a line
// feed. The file is replaced whole (runtime/file_replace.h): a failure never
// leaves a short or mixed file. A new file gets mode 0600 (it may hold a
// proxy password); an existing one keeps its mode. 0; -1 if c or path is
// missing or writing fails; otherwise the code of FileReplaceBegin, with the
// old file untouched.
int ConfigSave(Config* c, const char* path);

// Releases everything c holds and leaves it zero-filled. The client keeps its
// settings for the life of the process and never calls this.
void ConfigFree(Config* c);
