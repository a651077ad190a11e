// A writer killed in the middle of a burst leaves a sound database that holds
// every write that had returned success.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"

namespace {

TEST(StoreDurability, KilledWriterLosesNothingThatSucceeded) {
  dbtest::TempDir dir;
  const auto file = dir / "lumo.db";
  const date::time_zone* utc = date::locate_zone("UTC");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto s = db::Store::OpenPath(file, utc);
    if (!s) ::_exit(2);
    for (int i = 0;; ++i) {
      db::Alarm a;
      a.Name = "burst " + std::to_string(i);
      a.Time = "06:00";
      a.Trigger = "once";
      a.SoundPath = "default";
      a.Enabled = true;
      auto id = (*s)->CreateAlarm(a);
      if (!id) ::_exit(3);
      // Also rewrite an older row, so pages other than the last are in flight.
      if (*id > 5 && !(*s)->MarkTriggered(*id - 5)) ::_exit(4);
      if (::write(fds[1], &*id, sizeof *id) != sizeof *id) ::_exit(5);
    }
  }
  ::close(fds[1]);

  // Let the burst get going, then kill it without warning.
  constexpr size_t kBeforeKill = 300;
  std::vector<int64_t> reported;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int64_t id = 0;
  while (reported.size() < kBeforeKill && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (::read(fds[0], &id, sizeof id) != sizeof id) break;
    reported.push_back(id);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own, status " << status;
  while (::read(fds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
  ::close(fds[0]);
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
