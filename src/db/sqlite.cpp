#include "db/sqlite.hpp"

namespace db::sql {

namespace {

base::Error withCause(std::string message, int rc) {
  const auto code = (rc & 0xff) == SQLITE_BUSY ? base::Error::Code::Busy : base::Error::Code::Other;
  return base::Error(std::move(message), code).WithCause(CauseOf(rc));
}

}  // namespace

std::string CauseOf(int rc) {
  // SQLite says "database is locked", which reads as if it stayed so; the lock
  // is another connection's, held for longer than we wait.
  if ((rc & 0xff) == SQLITE_BUSY) return "database is busy";
  return sqlite3_errstr(rc);
}

base::Error LastError(sqlite3* db, int rc) {
  // The connection's message is the more precise one, when it belongs to this failure.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    return withCause(sqlite3_errmsg(db), rc);
  }
  return withCause(sqlite3_errstr(rc), rc);
}

base::Result<void> Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  base::Error err = withCause(message != nullptr ? message : sqlite3_errstr(rc), rc);
  sqlite3_free(message);
  return base::Fail(err);
}

base::Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(LastError(db, rc));
  }
  return Statement(db, stmt);
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(LastError(db_, rc));
}

base::Result<void> Statement::Run() {
  auto r = Step();
  if (!r) return base::Fail(r.error());
  return {};
}

std::string Statement::ColumnText(int col) const {
  // Ask for the text first: it may convert the value, and only then is the length right.
  const auto* text = sqlite3_column_text(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  if (text == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

base::Result<void> Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return base::Fail(LastError(db_, rc));
  return {};
}

base::Result<void> Statement::bind(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc =
      sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return base::Fail(LastError(db_, rc));
  return {};
}

}  // namespace db::sql
