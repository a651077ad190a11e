// Many callers at once, in this process and in another one on the same file:
// no call may fail because another is in progress, and nothing is lost.

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"
#include "support/alarms.hpp"
#include "support/writer_process.hpp"

namespace {

// Sets eight threads on one store against a child process that writes to the same file through a
// store of its own, then checks that no call failed and that every id handed out is listed. Names
// carry the worker's number; the child uses 99, by which the last checks leave its alarms out. The
// child is started before the threads, and the results are compared only after both have finished.
db::Alarm makeAlarm(int worker, int i) {
  return lumo_test::MakeAlarm("w" + std::to_string(worker) + "-" + std::to_string(i), "07:00");
}

TEST(StoreConcurrency, ThreadsAndASecondProcessNeverFailAndLoseNothing) {
  dbtest::TempDir dir;
  const auto file = dir / "lumo.db";
  const date::time_zone* utc = date::locate_zone("UTC");
  { ASSERT_TRUE(db::Store::OpenPath(file, utc)); }

  // The other process: its own store on the same file, creating alarms.
  constexpr int kChildAlarms = 100;
  // Each way out has its own exit status, so the status printed below tells whether opening,
  // creating or reporting failed.
  lumo_test::WriterProcess child([&](const lumo_test::WriterProcess::Report& report) {
    auto s = db::Store::OpenPath(file, utc);
    if (!s) return 2;
    for (int i = 0; i < kChildAlarms; ++i) {
      auto id = (*s)->CreateAlarm(makeAlarm(99, i));
      if (!id) return 3;
      if (!report(*id)) return 4;
    }
    return 0;
  });
  ASSERT_TRUE(child.started());

  auto opened = db::Store::OpenPath(file, utc);
  ASSERT_TRUE(opened) << opened.error().message();
  db::Store& store = **opened;

  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMu;
  // fetch_add returns 0 to one thread only, so just the first failure keeps its message; it is
  // read after the joins.
  auto fail = [&](const base::Error& e) {
    if (failures.fetch_add(1) == 0) {
      std::lock_guard lock(failureMu);
      firstFailure = e.message();
    }
  };
  // Sized before the threads start, and each thread appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // `w` is copied because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        auto id = store.CreateAlarm(makeAlarm(w, i));
        if (!id) {
          fail(id.error());
          continue;
        }
        ids[static_cast<size_t>(w)].push_back(*id);
        if (auto r = store.ToggleAlarm(*id); !r) fail(r.error());
        if (auto r = store.MarkTriggered(*id); !r) fail(r.error());
        if (auto r = store.ListAlarms(); !r) fail(r.error());
        // For i of 0, 10, 20 and 30, so settings are written in among the alarms.
        if (i % 10 == 0) {
          if (auto r = store.SaveSettings(db::DefaultSettings()); !r) fail(r.error());
          (void)store.LoadSettings();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  const std::vector<int64_t> childIds = child.ReadToEnd();
  const std::optional<int> waited = child.Wait();
  ASSERT_TRUE(waited);
  const int status = *waited;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(childIds.size(), static_cast<size_t>(kChildAlarms));

  EXPECT_EQ(failures.load(), 0) << firstFailure;
  auto list = store.ListAlarms();
  ASSERT_TRUE(list) << list.error().message();
  // 8 * 40 + 100 = 420 alarms.
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kPerThread + kChildAlarms));
  std::set<int64_t> present;
  for (const auto& a : *list) present.insert(a.ID);
  for (const auto& mine : ids) {
    for (int64_t i : mine) EXPECT_TRUE(present.count(i)) << i;
  }
  for (int64_t i : childIds) EXPECT_TRUE(present.count(i)) << i;
  for (const auto& a : *list) {
    // The child neither toggles nor triggers its alarms.
    if (a.Name.rfind("w99-", 0) == 0) continue;
    EXPECT_FALSE(a.Enabled) << a.Name;
    EXPECT_TRUE(a.LastTriggered) << a.Name;
  }
  dbtest::Raw raw(file);
  // One history row for each MarkTriggered: 8 * 40 = 320.
  EXPECT_EQ(raw.Text("SELECT count(*) FROM alarm_history"), std::to_string(kThreads * kPerThread));
}

}  // namespace
