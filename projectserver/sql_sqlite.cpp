// The SQLite connection: one database file in write-ahead-log mode, every
// commit synced to disk before it returns.
#include <sqlite3.h>

#include <map>

#include "projectserver/sql.h"

namespace {

constexpr SqlDialect kSqlite = {
    "sqlite",
    // Takes the write lock at once, so two writers never both read first and
    // then fail to upgrade.
    "BEGIN IMMEDIATE",
    "",  // the write lock of BEGIN IMMEDIATE already covers every row
    "",
    "INTEGER",  // with PRIMARY KEY: the row number, given by SQLite
    "BLOB",
    "",
};

// How long a statement waits for another process's write lock.
constexpr int kBusyMilliseconds = 15000;

class SqliteConnection : public SqlConnection {
 public:
  ~SqliteConnection() override {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  std::string Open(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return Error(path);
    }
    sqlite3_busy_timeout(db_, kBusyMilliseconds);
    // FULL: a commit is on disk before it returns, so a result answered
    // 400 survives a power cut.
    return RunScript(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
  }

  std::string Run(std::string_view sql, const std::vector<SqlValue>& params,
                  std::vector<SqlRow>* rows) override {
    if (rows != nullptr) rows->clear();
    sqlite3_stmt* statement = nullptr;
    std::string error = Prepare(sql, &statement);
    if (!error.empty()) return error;
    error = Bind(statement, params);
    while (error.empty()) {
      int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) {
        error = Error("statement");
        break;
      }
      if (rows != nullptr) rows->push_back(ReadRow(statement));
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (!error.empty() && rows != nullptr) rows->clear();
    return error;
  }

  std::string RunScript(std::string_view sql) override {
    char* message = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message) ==
        SQLITE_OK) {
      return "";
    }
    std::string error = std::string("sqlite: ") + (message ? message : "failed");
    sqlite3_free(message);
    return error;
  }

  const SqlDialect& dialect() const override { return kSqlite; }

 private:
  std::string Error(const std::string& what) const {
    return "sqlite: " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
  }

  // Statements are prepared once and kept, keyed by their text.
  std::string Prepare(std::string_view sql, sqlite3_stmt** out) {
    std::string key(sql);
    auto found = statements_.find(key);
    if (found != statements_.end()) {
      *out = found->second;
      return "";
    }
    if (sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()),
                           SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) {
      return Error("prepare");
    }
    statements_.emplace(std::move(key), *out);
    return "";
  }

  // SQLite reads "$1" as a parameter named "$1"; its index is looked up by
  // name, so a statement may use the numbers in any order.
  std::string Bind(sqlite3_stmt* statement, const std::vector<SqlValue>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      std::string name = "$";
      name += std::to_string(i + 1);
      int at = sqlite3_bind_parameter_index(statement, name.c_str());
      if (at == 0) continue;  // not used by this statement
      const SqlValue& v = params[i];
      int code = SQLITE_OK;
      switch (v.kind) {
        case SqlValue::Kind::Null:
          code = sqlite3_bind_null(statement, at);
          break;
        case SqlValue::Kind::Integer:
          code = sqlite3_bind_int64(statement, at, v.integer);
          break;
        case SqlValue::Kind::Text:
          code = sqlite3_bind_text64(statement, at, v.bytes.data(), v.bytes.size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
          break;
        case SqlValue::Kind::Blob:
          code = sqlite3_bind_blob64(statement, at, v.bytes.data(), v.bytes.size(),
                                     SQLITE_STATIC);
          break;
      }
      if (code != SQLITE_OK) return Error("bind " + name);
    }
    return "";
  }

  static SqlRow ReadRow(sqlite3_stmt* statement) {
    SqlRow row;
    const int count = sqlite3_column_count(statement);
    for (int c = 0; c < count; ++c) {
      SqlValue v;
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER:
          v = SqlInt(sqlite3_column_int64(statement, c));
          break;
        case SQLITE_NULL:
          break;
        case SQLITE_BLOB: {
          const void* data = sqlite3_column_blob(statement, c);
          const int size = sqlite3_column_bytes(statement, c);
          v.kind = SqlValue::Kind::Blob;
          if (size > 0) v.bytes.assign(static_cast<const char*>(data), size);
          break;
        }
        default: {
          const unsigned char* text = sqlite3_column_text(statement, c);
          const int size = sqlite3_column_bytes(statement, c);
          v.kind = SqlValue::Kind::Text;
          if (text != nullptr) v.bytes.assign(reinterpret_cast<const char*>(text), size);
          break;
        }
      }
      row.push_back(std::move(v));
    }
    return row;
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string* error) {
  auto connection = std::make_unique<SqliteConnection>();
  *error = connection->Open(path);
  if (!error->empty()) return nullptr;
  return connection;
}
