#pragma once
// Helpers for the store tests: the shared temporary directory, a second, raw
// connection for planting rows and reading back what was stored, and a way to
// damage a file.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace dbtest {

using lumo_test::TempDir;

// A connection of its own to the same file, as another program would have.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 30'000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << "raw exec: " << (msg ? msg : "?") << " in " << sql;
    }
    sqlite3_free(msg);
  }

  // First column of the first row as text; nullopt for no row or NULL.
  std::optional<std::string> Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare: " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      const auto* p = sqlite3_column_text(st, 0);
      out = std::string(reinterpret_cast<const char*>(p),
                        static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Every byte of the file; empty when it cannot be read.
inline std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes garbage over the root page of `table`, as a failing disk or a stray
// write would, and checks that SQLite's own check finds the damage.
inline void DamageTable(const std::filesystem::path& file, const std::string& table) {
  int64_t page = 0, size = 0;
  {
    Raw raw(file);
    page = std::stoll(
        raw.Text("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").value_or("0"));
    size = std::stoll(raw.Text("PRAGMA page_size").value_or("0"));
  }
  ASSERT_GT(page, 1) << table;
  ASSERT_GT(size, 0);
  const std::string garbage(static_cast<size_t>(size), '\xAB');
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (page - 1) * size),
            static_cast<ssize_t>(garbage.size()));
  ::close(fd);
  Raw raw(file);
  EXPECT_NE(raw.Text("PRAGMA quick_check"), "ok") << "the damage went unseen";
}

}  // namespace dbtest
