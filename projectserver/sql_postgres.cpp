// The PostgreSQL connection, through libpq. Parameters go as text (numbers)
// or binary (bytes); rows come back binary and are read by column type. A
// connection lost (the server restarted) is opened again by the next
// statement, so service resumes once the database is back.
#include <libpq-fe.h>

#include <unordered_map>

#include "projectserver/sql.h"
#include "runtime/bytes.h"

namespace {

constexpr SqlDialect kPostgres = {
    "postgresql",
    "BEGIN",
    " FOR UPDATE",
    " FOR UPDATE SKIP LOCKED",
    "BIGINT GENERATED ALWAYS AS IDENTITY",
    "BYTEA",
    // Two servers starting at once must not both apply a migration.
    "LOCK TABLE schema_migrations IN EXCLUSIVE MODE",
};

// Type numbers of the columns the store reads (pg_type.oid).
constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;

// A binary integer column: big-endian two's complement, as wide as its type
// (bool 1 byte, int2 2, int4 4, int8 8; the server sends no other width).
int64_t BigEndian(const char* data, int size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(data[0]);
    case 2:
      return static_cast<int16_t>(LoadBE16(data));
    case 4:
      return static_cast<int32_t>(LoadBE32(data));
    case 8:
      return static_cast<int64_t>(LoadBE64(data));
    default:
      return 0;
  }
}

class PostgresConnection : public SqlConnection {
 public:
  ~PostgresConnection() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  std::string Open(const std::string& url) {
    conn_ = PQconnectdb(url.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) return Error();
    // Warnings about a COMMIT outside a transaction and the like are not
    // for the console.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    return "";
  }

  std::string Run(std::string_view sql, const std::vector<SqlValue>& params,
                  std::vector<SqlRow>* rows) override {
    if (rows != nullptr) rows->clear();
    std::string error = Reconnect(sql);
    if (!error.empty()) return error;
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      if (v.kind == SqlValue::Kind::Null) continue;
      if (v.kind == SqlValue::Kind::Integer) {
        texts[i] = std::to_string(v.integer);
        values[i] = texts[i].c_str();
        continue;
      }
      values[i] = v.bytes.data();
      lengths[i] = static_cast<int>(v.bytes.size());
      formats[i] = 1;  // as bytes: a text may not hold NUL, bytes may
    }
    const std::string* name = nullptr;
    error = Prepared(sql, static_cast<int>(params.size()), &name);
    if (!error.empty()) return error;
    PGresult* result =
        PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                       values.data(), lengths.data(), formats.data(), 1);
    error = Check(result);
    if (error.empty() && rows != nullptr) ReadRows(result, rows);
    PQclear(result);
    NoteTransaction();
    return error;
  }

  std::string RunScript(std::string_view sql) override {
    std::string error = Reconnect(sql);
    if (!error.empty()) return error;
    PGresult* result = PQexec(conn_, std::string(sql).c_str());
    error = Check(result);
    PQclear(result);
    NoteTransaction();
    return error;
  }

  const SqlDialect& dialect() const override { return kPostgres; }

 private:
  std::string Error() const {
    std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    return "postgresql: " + message;
  }

  // Opens the connection again when it was lost. A transaction open at the
  // loss is gone with it, so until the caller ends it (ROLLBACK) or starts
  // another, every statement fails: a COMMIT on the new session would
  // succeed with nothing to commit, and the caller would count the lost
  // changes as kept.
  std::string Reconnect(std::string_view sql) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      PQreset(conn_);
      prepared_.clear();  // a new session knows none of the old one's statements
      if (PQstatus(conn_) != CONNECTION_OK) return Error();
      lostTransaction_ = inTransaction_;
      inTransaction_ = false;
    }
    if (!lostTransaction_) return "";
    if (sql != "ROLLBACK" && sql != kPostgres.beginWrite)
      return "postgresql: the connection was lost inside a transaction";
    lostTransaction_ = false;
    return "";
  }

  // Whether the session is inside a transaction now; unknown (the
  // connection lost) keeps what was known before.
  void NoteTransaction() {
    const PGTransactionStatusType status = PQtransactionStatus(conn_);
    if (status == PQTRANS_IDLE) inTransaction_ = false;
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) inTransaction_ = true;
  }

  // The server-side statement for sql, prepared on its first use in this
  // session: the store runs a handful of statements over and over, and
  // parsing and planning each again was most of the database's work.
  std::string Prepared(std::string_view sql, int paramCount, const std::string** name) {
    auto found = prepared_.find(std::string(sql));
    if (found == prepared_.end()) {
      std::string next = "s";
      next += std::to_string(prepared_.size());
      PGresult* result =
          PQprepare(conn_, next.c_str(), std::string(sql).c_str(), paramCount, nullptr);
      std::string error = Check(result);
      PQclear(result);
      if (!error.empty()) return error;
      found = prepared_.emplace(std::string(sql), std::move(next)).first;
    }
    *name = &found->second;
    return "";
  }

  std::string Check(PGresult* result) const {
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
    const char* message = result ? PQresultErrorMessage(result) : nullptr;
    if (message == nullptr || *message == '\0') return Error();
    std::string text = message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return "postgresql: " + text;
  }

  static void ReadRows(PGresult* result, std::vector<SqlRow>* rows) {
    const int count = PQntuples(result);
    const int columns = PQnfields(result);
    for (int r = 0; r < count; ++r) {
      SqlRow row;
      for (int c = 0; c < columns; ++c) {
        SqlValue v;
        if (!PQgetisnull(result, r, c)) {
          const char* data = PQgetvalue(result, r, c);
          const int size = PQgetlength(result, r, c);
          const Oid type = PQftype(result, c);
          if (type == kInt8 || type == kInt4 || type == kInt2 || type == kBool) {
            v = SqlInt(BigEndian(data, size));
          } else {
            v.kind = type == kBytea ? SqlValue::Kind::Blob : SqlValue::Kind::Text;
            v.bytes.assign(data, static_cast<size_t>(size));
          }
        }
        row.push_back(std::move(v));
      }
      rows->push_back(std::move(row));
    }
  }

  PGconn* conn_ = nullptr;
  bool inTransaction_ = false;
  bool lostTransaction_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> name
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& url, std::string* error) {
  auto connection = std::make_unique<PostgresConnection>();
  *error = connection->Open(url);
  if (!error->empty()) return nullptr;
  return connection;
}
