#include "projectserver/sql.h"

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0.
size_t Utf8Sequence(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead == 0 ? 0 : 1;
  size_t length = lead < 0xC2    ? 0
                  : lead < 0xE0  ? 2
                  : lead < 0xF0  ? 3
                  : lead <= 0xF4 ? 4
                                 : 0;
  if (length == 0 || s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
  if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
      (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
    return 0;
  }
  return length;
}

}  // namespace

SqlValue SqlText(std::string_view v) {
  SqlValue value{SqlValue::Kind::Text, 0, {}};
  while (!v.empty()) {
    size_t length = Utf8Sequence(v);
    if (length == 0) {
      value.bytes += "\xEF\xBF\xBD";
      length = 1;
    } else {
      value.bytes += v.substr(0, length);
    }
    v.remove_prefix(length);
  }
  return value;
}

bool IsPostgresUrl(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::unique_ptr<SqlConnection> OpenDatabase(const std::string& db, std::string* error) {
  return IsPostgresUrl(db) ? OpenPostgres(db, error) : OpenSqlite(db, error);
}

SqlTransaction::~SqlTransaction() {
  if (!open_) return;
  if (db_.batching) {
    db_.Run("ROLLBACK TO change", {}, nullptr);
    db_.Run("RELEASE change", {}, nullptr);
  } else {
    db_.Run("ROLLBACK", {}, nullptr);
  }
}

std::string SqlTransaction::Begin() {
  std::string error =
      db_.Run(db_.batching ? "SAVEPOINT change" : db_.dialect().beginWrite, {}, nullptr);
  open_ = error.empty();
  return error;
}

std::string SqlTransaction::Commit() {
  std::string error = db_.Run(db_.batching ? "RELEASE change" : "COMMIT", {}, nullptr);
  // A failed COMMIT still ends the transaction on both engines, except
  // SQLite's busy case, which the rollback of the destructor then ends.
  if (error.empty()) open_ = false;
  return error;
}
