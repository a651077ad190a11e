// Many callers at once, in this process and in another one on the same file:
// no call may fail because another is in progress, and nothing is lost.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"

namespace {

db::Alarm makeAlarm(int worker, int i) {
  db::Alarm a;
  a.Name = "w" + std::to_string(worker) + "-" + std::to_string(i);
  a.Time = "07:00";
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = true;
  return a;
}

TEST(StoreConcurrency, ThreadsAndASecondProcessNeverFailAndLoseNothing) {
  dbtest::TempDir dir;
  const auto file = dir / "lumo.db";
  const date::time_zone* utc = date::locate_zone("UTC");
  { ASSERT_TRUE(db::Store::OpenPath(file, utc)); }

  // The other process: its own store on the same file, creating alarms.
  constexpr int kChildAlarms = 100;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto s = db::Store::OpenPath(file, utc);
    if (!s) ::_exit(2);
    for (int i = 0; i < kChildAlarms; ++i) {
      auto id = (*s)->CreateAlarm(makeAlarm(99, i));
      if (!id) ::_exit(3);
      if (::write(fds[1], &*id, sizeof *id) != sizeof *id) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(fds[1]);

  auto opened = db::Store::OpenPath(file, utc);
  ASSERT_TRUE(opened) << opened.error().message();
  db::Store& store = **opened;

  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMu;
  auto fail = [&](const base::Error& e) {
    if (failures.fetch_add(1) == 0) {
      std::lock_guard lock(failureMu);
      firstFailure = e.message();
    }
  };
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        auto id = store.CreateAlarm(makeAlarm(w, i));
        if (!id) {
          fail(id.error());
          continue;
        }
        ids[w].push_back(*id);
        if (auto r = store.ToggleAlarm(*id); !r) fail(r.error());
        if (auto r = store.MarkTriggered(*id); !r) fail(r.error());
        if (auto r = store.ListAlarms(); !r) fail(r.error());
        if (i % 10 == 0) {
          if (auto r = store.SaveSettings(db::DefaultSettings()); !r) fail(r.error());
          (void)store.LoadSettings();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<int64_t> childIds;
  int64_t id = 0;
  while (::read(fds[0], &id, sizeof id) == sizeof id) childIds.push_back(id);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(childIds.size(), static_cast<size_t>(kChildAlarms));

  EXPECT_EQ(failures.load(), 0) << firstFailure;
  auto list = store.ListAlarms();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kPerThread + kChildAlarms));
  std::set<int64_t> present;
  for (const auto& a : *list) present.insert(a.ID);
  for (const auto& mine : ids) {
    for (int64_t i : mine) EXPECT_TRUE(present.count(i)) << i;
  }
  for (int64_t i : childIds) EXPECT_TRUE(present.count(i)) << i;
  for (const auto& a : *list) {
    if (a.Name.rfind("w99-", 0) == 0) continue;
    EXPECT_FALSE(a.Enabled) << a.Name;
    EXPECT_TRUE(a.LastTriggered) << a.Name;
  }
  dbtest::Raw raw(file);
  EXPECT_EQ(raw.Text("SELECT count(*) FROM alarm_history"), std::to_string(kThreads * kPerThread));
}

}  // namespace
