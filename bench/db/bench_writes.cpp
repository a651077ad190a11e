// Acknowledged writes per second: the store with 50 writer threads (and with
// one), beside SQLite's C API doing one durable commit per write on one
// connection, with the store's journal and sync settings, on the same disk, at
// 10, 100, 1,000 and 10,000 alarms.
//
//   build/bench/db/bench_writes [seconds per round of a figure, default 1]
//
// The files go to TMPDIR (default /tmp): point it at the disk to be measured.
// Every writer creates an alarm and then deletes it, over and over, so that the
// table keeps its size; each create and each delete counts as one write, and
// the reference does the same statements, one commit each.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS alarms (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "description TEXT DEFAULT '', time TEXT DEFAULT '', trigger TEXT NOT NULL, sound_path TEXT "
    "NOT NULL DEFAULT 'default', enabled BOOLEAN DEFAULT 1, created_at TIMESTAMP DEFAULT "
    "CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, last_triggered TIMESTAMP, "
    "snooze_count INTEGER DEFAULT 0)";

bool exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), msg != nullptr ? msg : "?");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

std::string pragma(sqlite3* db, const char* name) {
  sqlite3_stmt* st = nullptr;
  std::string out = "?";
  if (sqlite3_prepare_v2(db, fmt::format("PRAGMA {}", name).c_str(), -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

// A fresh directory holding a database of `alarms` rows, filled in one transaction.
struct TempDb {
  std::filesystem::path dir;
  std::filesystem::path file;

  explicit TempDb(int alarms) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-writes-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = dir / "lumo.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string fill = "BEGIN;";
    for (int i = 0; i < alarms; ++i) {
      fill += fmt::format(
          "INSERT INTO alarms (name, description, time, trigger, sound_path, enabled) VALUES "
          "('alarm {}', 'a description of moderate length', '{:02d}:{:02d}', '*/5 * * * 1-5', "
          "'default', 1);",
          i, i % 24, i % 60);
    }
    fill += "COMMIT;";
    (void)(exec(db, kSchema) && exec(db, fill));
    sqlite3_close(db);
  }
  ~TempDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

db::Alarm benchAlarm() {
  db::Alarm a;
  a.Name = "Storm";
  a.Time = "03:33";
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = true;
  return a;
}

// Writes per second through the store from `writers` threads.
double storeWrites(int alarms, int writers, std::chrono::duration<double> span, std::string* mode) {
  TempDb tmp(alarms);
  auto store = db::Store::OpenPath(tmp.file, date::locate_zone("UTC"));
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 0;
  }
  {
    sqlite3* db = nullptr;
    sqlite3_open(tmp.file.c_str(), &db);
    *mode = pragma(db, "journal_mode") + "/" + pragma(db, "synchronous");
    sqlite3_close(db);
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> acked{0}, failed{0};
  const db::Alarm alarm = benchAlarm();
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto id = (*store)->CreateAlarm(alarm);
        if (!id) {
          failed.fetch_add(1);
          continue;
        }
        ++mine;
        if ((*store)->DeleteAlarm(*id)) ++mine;
      }
      acked.fetch_add(mine);
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  if (failed > 0) std::fprintf(stderr, "%lld writes failed\n", static_cast<long long>(failed));
  return static_cast<double>(acked) / took.count();
}

// Writes per second on one connection, one commit per statement, with SQLite's
// defaults (the store sets no journal or sync pragma).
double referenceWrites(int alarms, std::chrono::duration<double> span, std::string* mode) {
  TempDb tmp(alarms);
  sqlite3* db = nullptr;
  sqlite3_open(tmp.file.c_str(), &db);
  *mode = pragma(db, "journal_mode") + "/" + pragma(db, "synchronous");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO alarms (name, description, time, trigger, sound_path, enabled) "
                     "VALUES ('Storm', '', '03:33', 'once', 'default', 1)",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM alarms WHERE id=?", -1, &del, nullptr);
  int64_t done = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    if (sqlite3_step(ins) != SQLITE_DONE) break;
    sqlite3_reset(ins);
    sqlite3_bind_int64(del, 1, sqlite3_last_insert_rowid(db));
    if (sqlite3_step(del) != SQLITE_DONE) break;
    sqlite3_reset(del);
    done += 2;
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  sqlite3_finalize(ins);
  sqlite3_finalize(del);
  sqlite3_close(db);
  return static_cast<double>(done) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds per round]\n", argv[0]);
    return 2;
  }
  const std::chrono::duration<double> span{seconds};
  std::printf("acked writes per second (create, then delete), %s\n",
              std::filesystem::temp_directory_path().c_str());
  std::printf("%8s  %12s  %12s  %12s  %8s  %8s  %s\n", "alarms", "lumo 1 thr", "lumo 50 thr",
              "sqlite3 ref", "ratio 1", "ratio 50", "journal/sync (lumo, ref)");
  // The disk's speed wanders (other programs write too): the three figures are
  // taken in turns, three rounds each, and the median of each is shown.
  constexpr int kRounds = 3;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (int alarms : {10, 100, 1'000, 10'000}) {
    std::string lumoMode, refMode;
    std::vector<double> refs, ones, fifties;
    for (int round = 0; round < kRounds; ++round) {
      refs.push_back(referenceWrites(alarms, span, &refMode));
      ones.push_back(storeWrites(alarms, 1, span, &lumoMode));
      fifties.push_back(storeWrites(alarms, 50, span, &lumoMode));
    }
    const double ref = median(refs), one = median(ones), fifty = median(fifties);
    std::printf("%8d  %12.0f  %12.0f  %12.0f  %7.2fx  %7.2fx  %s, %s\n", alarms, one, fifty, ref,
                ref > 0 ? one / ref : 0, ref > 0 ? fifty / ref : 0, lumoMode.c_str(),
                refMode.c_str());
    std::fflush(stdout);
  }
  return 0;
}
