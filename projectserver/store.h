// The project's store: its units, the results volunteers return, and the
// user IDs issued, in one database (see sql.h) under one schema.
//
// A unit is queued when added, out once handed to a host (a user ID and
// machine ID), done once its result is taken, expired when a result came
// after its deadline. A unit out past its deadline is handed out again; the
// host that had it first is then answered 440 for its late result. Every
// change runs in one transaction, so two servers sharing the database never
// hand one unit to two hosts while its deadline runs, and a crash leaves each
// change whole or absent. Times are the caller's clock in whole seconds.
//
// Every fallible call returns "" or the reason it failed (then nothing
// changed). One Store is one connection: use it from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "projectserver/sql.h"

struct NewUnit {
  uint32_t core;
  std::string payload;
  int32_t deadlineSeconds;  // 0 or less: none
  std::string name;
};

struct HandedUnit {
  uint64_t number;
  uint32_t core;
  std::string payload;
  int32_t deadlineSeconds;
  std::string name;
};

struct ResultUpload {
  uint64_t user;
  uint32_t machine;
  uint32_t core;
  uint32_t declaredSize;   // the header's payload size
  std::string_view bytes;  // what arrived behind the header
  std::string_view userName;
  std::string_view team;
};

// An upload's reply code: 400 taken and committed; 404 no unit of this host
// fits; 430 the host holds units, none of this core; 434 already returned;
// 440 past its deadline; 450 a declared size of 0; 454 fewer or more bytes
// than declared.
struct UploadVerdict {
  uint32_t code;
  uint64_t unit;       // 0 when none was found
  std::string detail;  // for the log
};

struct StoreCounts {
  int64_t queued, out, done, expired, results, users;
};

struct VolunteerTally {
  std::string label;  // the user's name (or team), or its ID when it has none
  int64_t results;
};

struct StoredResult {
  uint64_t unit;
  std::string bytes;
};

class Store {
 public:
  // Opens db (see OpenDatabase). Open requires the schema to be current;
  // OpenAndMigrate creates or upgrades it first.
  static std::unique_ptr<Store> Open(const std::string& db, std::string* error);
  static std::unique_ptr<Store> OpenAndMigrate(const std::string& db, std::string* error);

  // The number of the newest migration, which a current store has applied.
  static int LatestSchema();

  std::string AddUnit(const NewUnit& unit, int64_t now, uint64_t* number);

  // A new user ID: random, never 0, never one issued before.
  std::string IssueUserId(std::string_view name, std::string_view team, int64_t now,
                          uint64_t* id);

  // Hands the oldest queued unit, or the oldest whose deadline has passed,
  // to the host. *found is false when there is none.
  std::string HandOut(uint64_t user, uint32_t machine, int64_t now, HandedUnit* unit,
                      bool* found);

  // Judges an upload and, for 400, keeps it. A code of 0: the store failed.
  UploadVerdict TakeResult(const ResultUpload& upload, int64_t now);

  std::string Counts(int64_t now, StoreCounts* counts);

  // Accepted results per volunteer and per team, most first.
  std::string Tallies(std::vector<VolunteerTally>* volunteers,
                      std::vector<VolunteerTally>* teams);

  // Calls each with every accepted result in unit order; stops at the first
  // error it returns.
  std::string EachResult(const std::function<std::string(const StoredResult&)>& each);

  // One transaction around the changes made until EndBatch, which commits
  // it (commit set) or rolls it back; each change inside is a savepoint.
  std::string BeginBatch();
  std::string EndBatch(bool commit);

  explicit Store(std::unique_ptr<SqlConnection> db) : db_(std::move(db)) {}

 private:
  std::string Migrate();
  std::string SchemaVersion(int* version);
  UploadVerdict Judge(const ResultUpload& upload, int64_t now);
  UploadVerdict Accept(int64_t handout, uint64_t unit, const ResultUpload& upload,
                       int64_t hash, int64_t now);

  std::unique_ptr<SqlConnection> db_;
};
