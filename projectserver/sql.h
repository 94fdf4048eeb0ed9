// A connection to the project's database, SQLite or PostgreSQL, behind one
// small interface, so that the store's queries are written once.
//
// Statements name their parameters $1, $2, ... and every value from outside
// travels as a bound parameter, never as SQL text. The few places where the
// two engines differ in SQL (how a writing transaction begins, how rows are
// locked, the names of two column types) are the dialect's strings, which
// the store puts into its statements. Every fallible call returns "" or a
// message saying what failed; a failed call changes none of its outputs but
// to clear them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct SqlValue {
  enum class Kind : uint8_t { Null, Integer, Text, Blob };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  std::string bytes;  // Text and Blob
};

inline SqlValue SqlInt(int64_t v) {
  return SqlValue{SqlValue::Kind::Integer, v, {}};
}
// Text is stored as UTF-8: each byte that is not part of a valid sequence
// becomes U+FFFD, so that names from packets never make a statement fail.
SqlValue SqlText(std::string_view v);
inline SqlValue SqlBlob(std::string_view v) {
  return SqlValue{SqlValue::Kind::Blob, 0, std::string(v)};
}

using SqlRow = std::vector<SqlValue>;

struct SqlDialect {
  const char* name;            // "sqlite" or "postgresql"
  const char* beginWrite;      // starts a transaction that will write
  const char* forUpdate;       // appended to a SELECT whose rows it will change
  const char* skipLocked;      // the same, passing over rows another holds
  const char* serialKey;       // column type of a key numbered by the database
  const char* blobType;        // column type of raw bytes
  const char* lockMigrations;  // statement run before migrating, or ""
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  // Runs one statement with its parameters; the rows it yields go to *rows
  // when rows is given (integers as Integer, texts as Text, bytes as Blob).
  virtual std::string Run(std::string_view sql, const std::vector<SqlValue>& params,
                          std::vector<SqlRow>* rows) = 0;

  // Runs several statements without parameters (a migration).
  virtual std::string RunScript(std::string_view sql) = 0;

  virtual const SqlDialect& dialect() const = 0;

  // Set while a batch holds one transaction open around several changes
  // (see write_batch.h): each SqlTransaction is then a savepoint in it.
  bool batching = false;
};

// Opens db: a "postgresql://" (or "postgres://") URL, else the path of an
// SQLite file, created when missing. Nothing (and *error set) on failure.
std::unique_ptr<SqlConnection> OpenDatabase(const std::string& db, std::string* error);

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string* error);
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& url, std::string* error);

// Whether db names a PostgreSQL database.
bool IsPostgresUrl(std::string_view db);

// A transaction that rolls back unless committed; inside a batch, a
// savepoint that rolls back to where it began unless released.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlConnection& db) : db_(db) {}
  ~SqlTransaction();
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  std::string Begin();
  std::string Commit();

 private:
  SqlConnection& db_;
  bool open_ = false;
};
