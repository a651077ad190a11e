#pragma once
// Small RAII types over the SQLite C API: a connection handle and a prepared
// statement. Errors come back as values carrying SQLite's own message.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace db::sql {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// What a failed call's result code means, in a few words that name no file or
// table: SQLite's own text for it, and "database is busy" for a lock that
// another connection held past the time limit.
std::string CauseOf(int rc);

// The connection's last error message (or the generic text for `rc`), with
// CauseOf(rc) as its cause; a lock held too long is Error::Code::Busy.
base::Error LastError(sqlite3* db, int rc);

// Runs a text of one or more statements without parameters; fails as LastError does.
base::Result<void> Exec(sqlite3* db, const char* sql);

class Statement {
 public:
  static base::Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  // Binds the arguments to the placeholders 1, 2, ... in order.
  template <class... Args>
  base::Result<void> BindAll(const Args&... args) {
    int index = 0;
    base::Result<void> r;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // True while a row is available, false once the statement is done.
  base::Result<bool> Step();
  // Steps a statement that yields no rows.
  base::Result<void> Run();
  // Makes a statement that has run ready to run again, as freshly prepared.
  void Reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

  int ColumnType(int col) const { return sqlite3_column_type(stmt_.get(), col); }
  int64_t ColumnInt(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  // The bytes of a text or blob column, by its length, so embedded bytes survive.
  std::string ColumnText(int col) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  base::Result<void> bind(int index, int64_t value);
  base::Result<void> bind(int index, int value) { return bind(index, int64_t{value}); }
  base::Result<void> bind(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }
  base::Result<void> bind(int index, std::string_view value);
  base::Result<void> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Resets a statement that is kept between uses when the scope ends, however it
// ends, so that it is ready for the next use.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& s) : s_(s) {}
  ~ResetOnExit() { s_.Reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& s_;
};

}  // namespace db::sql
