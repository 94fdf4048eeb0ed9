#include "projectserver/store_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "runtime/file.h"

namespace {

// How long the copy waits for a writer's lock (a checkpoint) to pass.
constexpr int kBusyMilliseconds = 15000;

struct CloseSqlite {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, CloseSqlite>;

std::string Failure(sqlite3* db, const std::string& what) {
  return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Opens the database file at path, never creating one. "" or why not.
std::string OpenExisting(const std::string& path, int flags, SqliteHandle* db) {
  sqlite3* raw = nullptr;
  const int code =
      sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  db->reset(raw);
  if (code != SQLITE_OK) return Failure(raw, "cannot open " + path);
  sqlite3_busy_timeout(raw, kBusyMilliseconds);
  return "";
}

// Runs sql (with text bound to ?1 when given) and reads the first column of
// its first row as text into *first. "" or why it failed.
std::string Query(sqlite3* db, const char* sql, const std::string* text,
                  std::string* first) {
  first->clear();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    return Failure(db, sql);
  if (text != nullptr)
    sqlite3_bind_text(statement, 1, text->c_str(), -1, SQLITE_TRANSIENT);
  int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) {
    const unsigned char* value = sqlite3_column_text(statement, 0);
    if (value != nullptr) first->assign(reinterpret_cast<const char*>(value));
    while (step == SQLITE_ROW) step = sqlite3_step(statement);
  }
  std::string error = step == SQLITE_DONE ? "" : Failure(db, sql);
  sqlite3_finalize(statement);
  return error;
}

// The schema version of a store; an error for a database that is none.
std::string SchemaOf(sqlite3* db, const std::string& path, int* schema) {
  *schema = 0;
  std::string version;
  if (!Query(db, "SELECT MAX(version) FROM schema_migrations", nullptr, &version)
           .empty() ||
      version.empty()) {
    return path + " is not a project store (tvx-project init makes one)";
  }
  *schema = std::atoi(version.c_str());
  return "";
}

// Whether path names the store's own file or one of SQLite's files beside
// it: replacing any of them would wreck the live store.
bool IsPartOfStore(const std::string& db, const std::string& path) {
  struct stat a {
  }, b{};
  if (stat(db.c_str(), &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return true;
  }
  std::error_code failed, failedToo;
  const std::filesystem::path store = std::filesystem::weakly_canonical(db, failed);
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, failedToo);
  if (failed || failedToo) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (target == store.string() + suffix) return true;
  }
  return false;
}

// Checks the copy at path as SQLite reads it, and reads its schema.
std::string CheckCopy(const std::string& path, int* schema) {
  SqliteHandle copy;
  std::string error = OpenExisting(path, SQLITE_OPEN_READONLY, &copy);
  std::string verdict;
  if (error.empty())
    error = Query(copy.get(), "PRAGMA integrity_check", nullptr, &verdict);
  if (error.empty() && verdict != "ok") error = "the copy fails its check: " + verdict;
  if (error.empty()) error = SchemaOf(copy.get(), "the copy", schema);
  return error;
}

// Pushes the file at path to the disk and reads its size.
std::string SyncFile(const std::string& path, long long* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  std::string error;
  if (fd < 0 || fsync(fd) != 0 || fstat(fd, &info) != 0)
    error = "cannot sync " + path + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  *bytes = info.st_size;
  return error;
}

// Renames temporary to out (over it only with replace) and syncs the folder.
std::string Place(const std::string& temporary, const std::string& out, bool replace) {
  const int flags = replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, out.c_str(), flags) != 0) {
    if (errno == EEXIST) return out + " exists (--replace overwrites it)";
    return "cannot rename the copy to " + out + ": " + std::strerror(errno);
  }
  if (FileSyncFolder(out.c_str()) != 0)
    return "the copy is at " + out + ", but its folder could not be synced";
  return "";
}

}  // namespace

std::string BackupSqlite(const std::string& db, const std::string& out, bool replace,
                         BackupFacts* facts) {
  *facts = {};
  if (IsPartOfStore(db, out)) return out + " is the store itself or one of its files";
  if (!replace && access(out.c_str(), F_OK) == 0)
    return out + " exists (--replace overwrites it)";
  SqliteHandle source;
  std::string error = OpenExisting(db, SQLITE_OPEN_READWRITE, &source);
  int schema = 0;
  if (error.empty()) error = SchemaOf(source.get(), db, &schema);
  if (!error.empty()) return error;

  // An empty file of the owner's alone, which VACUUM INTO fills.
  std::string temporary = out + ".partial-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return "cannot create a file beside " + out + ": " + std::strerror(errno);
  close(fd);
  std::string none;
  error = Query(source.get(), "VACUUM INTO ?1", &temporary, &none);
  source.reset();
  if (error.empty()) error = CheckCopy(temporary, &schema);
  long long bytes = 0;
  if (error.empty()) error = SyncFile(temporary, &bytes);
  if (error.empty()) error = Place(temporary, out, replace);
  if (!error.empty()) {
    unlink(temporary.c_str());
    return error;
  }
  *facts = {schema, bytes};
  return "";
}
