// A writer killed in the middle of a burst leaves a sound database that holds
// every write that had returned success.

#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"
#include "support/alarms.hpp"
#include "support/writer_process.hpp"

namespace {

TEST(StoreDurability, KilledWriterLosesNothingThatSucceeded) {
  dbtest::TempDir dir;
  const auto file = dir / "lumo.db";
  const date::time_zone* utc = date::locate_zone("UTC");

  lumo_test::WriterProcess child([&](const lumo_test::WriterProcess::Report& report) {
    auto s = db::Store::OpenPath(file, utc);
    if (!s) return 2;
    for (int i = 0;; ++i) {
      auto id = (*s)->CreateAlarm(lumo_test::MakeAlarm("burst " + std::to_string(i), "06:00"));
      if (!id) return 3;
      // Also rewrite an older row, so pages other than the last are in flight.
      if (*id > 5 && !(*s)->MarkTriggered(*id - 5)) return 4;
      if (!report(*id)) return 5;
    }
  });
  ASSERT_TRUE(child.started());

  // Let the burst get going, then kill it without warning.
  constexpr size_t kBeforeKill = 300;
  child.ReadUntil(kBeforeKill, std::chrono::seconds(120));
  const std::optional<int> killed = child.Kill();
  ASSERT_TRUE(killed);
  const int status = *killed;
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own, status " << status;
  const std::vector<int64_t> reported = child.ReadToEnd();
  ASSERT_GE(reported.size(), kBeforeKill);

  auto s = db::Store::OpenPath(file, utc);
  ASSERT_TRUE(s) << s.error().message();
  {
    dbtest::Raw raw(file);
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  }
  auto list = (*s)->ListAlarms();
  ASSERT_TRUE(list) << list.error().message();
  std::set<int64_t> present;
  for (const auto& a : *list) present.insert(a.ID);
  for (int64_t r : reported) EXPECT_TRUE(present.count(r)) << "lost alarm " << r;
}

// The same with many writers at once, whose writes commit in groups: a write
// that returned was on disk, whichever group it went in.
TEST(StoreDurability, KilledWriterOfManyThreadsLosesNothingThatSucceeded) {
  dbtest::TempDir dir;
  const auto file = dir / "lumo.db";
  const date::time_zone* utc = date::locate_zone("UTC");

  lumo_test::WriterProcess child([&](const lumo_test::WriterProcess::Report& report) {
    auto s = db::Store::OpenPath(file, utc);
    if (!s) return 2;
    std::mutex reportMu;
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0;; ++i) {
          auto id = (*s)->CreateAlarm(
              lumo_test::MakeAlarm(std::to_string(t) + " " + std::to_string(i), "06:00"));
          if (!id) std::_Exit(3);
          if (*id > 20 && !(*s)->MarkTriggered(*id - 20)) std::_Exit(4);
          std::lock_guard lock(reportMu);
          if (!report(*id)) std::_Exit(5);
        }
      });
    }
    for (auto& w : writers) w.join();
    return 0;
  });
  ASSERT_TRUE(child.started());

  constexpr size_t kBeforeKill = 1000;
  child.ReadUntil(kBeforeKill, std::chrono::seconds(120));
  const std::optional<int> killed = child.Kill();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(WIFSIGNALED(*killed)) << "writer stopped on its own, status " << *killed;
  const std::vector<int64_t> reported = child.ReadToEnd();
  ASSERT_GE(reported.size(), kBeforeKill);

  auto s = db::Store::OpenPath(file, utc);
  ASSERT_TRUE(s) << s.error().message();
  {
    dbtest::Raw raw(file);
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  }
  auto list = (*s)->ListAlarms();
  ASSERT_TRUE(list) << list.error().message();
  std::set<int64_t> present;
  for (const auto& a : *list) present.insert(a.ID);
  for (int64_t r : reported) EXPECT_TRUE(present.count(r)) << "lost alarm " << r;
}

}  // namespace
