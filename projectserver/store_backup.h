// An online copy of an SQLite store, taken while servers write to it.
//
// The copy is one consistent moment of the store: it is made inside one read
// transaction (VACUUM INTO), which in write-ahead-log mode holds up no
// writer. It is written under a temporary name beside the target, checked
// (SQLite's integrity check, and the schema table a store has), synced, and
// only then renamed to the target and the folder synced; so a crash or a
// power cut leaves either no file or a whole one at the target, never part of
// one (at worst the temporary, "<target>.partial-XXXXXX", stays beside it).
// The copy is readable by its owner only: it holds every user ID, which is
// what a volunteer's requests are known by.
#pragma once

#include <string>

struct BackupFacts {
  int schema;       // the store's schema version
  long long bytes;  // the size of the copy
};

// Copies the SQLite store at db to out. Without replace, an existing out is
// refused (and never overwritten, even one made meanwhile). "" on success,
// else why not; then nothing was written at out (unless only the sync of
// its folder failed, as the message says) and no temporary file is left.
// *facts is zeroed on entry and filled on success.
std::string BackupSqlite(const std::string& db, const std::string& out, bool replace,
                         BackupFacts* facts);
