// Writes that wait together commit together, yet each keeps its own result; a
// write that has returned is in the file before any later one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"
#include "support/alarms.hpp"

namespace {

using namespace std::chrono_literals;
using base::Error;
using db::Store;
using dbtest::Raw;
using dbtest::TempDir;

// Checks how a Store shares one commit among writes from several threads, and what each write
// reports. Where the group matters, a second connection holds a lock on the file, a leader's write
// blocks on it while committing, and further writes queue behind in a known order. Each write
// turns its result into a short word, stored by index and compared with its Case; the raw
// connection then shows what the file holds. Other tests let threads run freely and check totals
// or identifier order, and the last follows the store's alarm count step by step.
const date::time_zone* utc() {
  return date::locate_zone("UTC");
}

// Waits, for a minute at most, until the store's write queue stands as asked.
bool waitForQueue(Store& store, bool committing, size_t waiting) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    const auto q = store.WriteQueueNow();
    // Both values have to match at the moment of a poll; a state that passes between two polls
    // goes unnoticed. Callers therefore wait for states that a held lock keeps in place.
    if (q.committing == committing && q.waiting == waiting) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Keeps an unexpected error's message in the outcome, so that a failed comparison shows the cause.
std::string outcome(const base::Result<void>& r) {
  if (r) return "ok";
  return r.error().code() == Error::Code::NotFound ? "not found" : "failed: " + r.error().message();
}

// One write of a group: what it does, and what it reports, in a few words.
struct Case {
  std::string what;
  std::function<std::string(Store&)> write;
  std::string expected;
};

// Holds the store's committer in its first write (another connection has the
// write lock), queues the cases one after another behind it, so that they form
// the next group in this order, lets the lock go and collects the outcomes.
std::vector<std::string> runAsOneGroup(Store& store, Raw& holder, const std::vector<Case>& cases) {
  // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first statement that writes. It
  // has to come before the leader starts, or the leader could finish and leave nothing to queue
  // behind.
  holder.Exec("BEGIN IMMEDIATE");
  std::thread leader([&] { (void)store.CreateAlarm(lumo_test::MakeAlarm("leader", "05:00")); });
  // Committing with nothing waiting means that the leader has left the queue, so a write queued
  // from here on can't join the leader's own commit and belongs to the next one.
  EXPECT_TRUE(waitForQueue(store, true, 0)) << "the first write did not start its commit";
  // Sized before the writers start and not resized later: each writer stores to its own element,
  // so they need no lock.
  std::vector<std::string> got(cases.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is copied because the loop moves on while the thread runs. Waiting for i + 1
    // queued writes before the next thread starts fixes the order: case 1 starts once the count
    // for case 0 has reached 1.
    writers.emplace_back([&, i] { got[i] = cases[i].write(store); });
    EXPECT_TRUE(waitForQueue(store, true, i + 1)) << cases[i].what << " did not queue";
  }
  // Frees the lock, so that the leader commits and the queued cases follow. The joins have to come
  // after it, as the writers can't finish while it is held.
  holder.Exec("COMMIT");
  leader.join();
  for (auto& w : writers) w.join();
  return got;
}

TEST(GroupCommit, EveryWriteOfAGroupGetsItsOwnResult) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  const int64_t edited = *store.CreateAlarm(lumo_test::MakeAlarm("edited", "06:00"));
  const int64_t toggled = *store.CreateAlarm(lumo_test::MakeAlarm("toggled", "06:30"));
  // In a new file the three creates take 1, 2 and 3, so the leader gets 4 and firstNew is 3 + 2 =
  // 5.
  const int64_t deleted = *store.CreateAlarm(lumo_test::MakeAlarm("deleted", "07:00"));
  // The leader takes the next identifier; the group's creates follow in order.
  const int64_t firstNew = deleted + 2;

  Raw raw(file);
  // Failures stand between successes: a write to alarm 9999, which doesn't exist, must report not
  // found without costing its neighbours their commit or using up an identifier. The two creates
  // get 5 and 6 although six cases lie between them.
  const std::vector<Case> cases = {
      {"a create",
       [](Store& s) {
         auto id = s.CreateAlarm(lumo_test::MakeAlarm("first", "08:00"));
         return id ? "id " + std::to_string(*id) : "failed: " + id.error().message();
       },
       "id " + std::to_string(firstNew)},
      {"an update of no alarm",
       [](Store& s) {
         db::Alarm a = lumo_test::MakeAlarm("ghost", "08:30");
         a.ID = 9999;
         return outcome(s.UpdateAlarm(a));
       },
       "not found"},
      {"a good update",
       [&](Store& s) {
         db::Alarm a = lumo_test::MakeAlarm("edited again", "09:00");
         a.ID = edited;
         return outcome(s.UpdateAlarm(a));
       },
       "ok"},
      {"a toggle",
       [&](Store& s) {
         auto a = s.ToggleAlarm(toggled);
         return a ? std::string(a->Enabled ? "on" : "off") : "failed: " + a.error().message();
       },
       "off"},
      {"a toggle of no alarm",
       [](Store& s) {
         auto a = s.ToggleAlarm(9999);
         return a ? "toggled" : outcome(base::Fail(a.error()));
       },
       "not found"},
      {"a delete", [&](Store& s) { return outcome(s.DeleteAlarm(deleted)); }, "ok"},
      {"a mark", [&](Store& s) { return outcome(s.MarkTriggered(toggled)); }, "ok"},
      {"another create",
       [](Store& s) {
         auto id = s.CreateAlarm(lumo_test::MakeAlarm("second", "10:00"));
         return id ? "id " + std::to_string(*id) : "failed: " + id.error().message();
       },
       "id " + std::to_string(firstNew + 1)},
  };
  const std::vector<std::string> got = runAsOneGroup(store, raw, cases);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;

  // And all of it is in the file, as another program sees it.
  EXPECT_EQ(raw.Text("SELECT name || ' ' || time FROM alarms WHERE id = " + std::to_string(edited)),
            "edited again 09:00");
  // The mark follows the toggle in the group: it has to add its time and one history row and leave
  // the alarm switched off.
  EXPECT_EQ(raw.Text("SELECT enabled FROM alarms WHERE id = " + std::to_string(toggled)), "0");
  EXPECT_EQ(raw.Text("SELECT last_triggered IS NOT NULL FROM alarms WHERE id = " +
                     std::to_string(toggled)),
            "1");
  EXPECT_EQ(
      raw.Text("SELECT count(*) FROM alarm_history WHERE alarm_id = " + std::to_string(toggled)),
      "1");
  EXPECT_EQ(raw.Text("SELECT count(*) FROM alarms WHERE id = " + std::to_string(deleted)), "0");
  EXPECT_EQ(raw.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM alarms WHERE id > " +
                     std::to_string(deleted) + " ORDER BY id)"),
            "leader,first,second");
}

// A create's outcome in a word: its identifier, or which failure it reports.
std::function<std::string(Store&)> create(std::string name) {
  // The name is copied into the lambda, since the returned function runs after the parameter is
  // gone.
  return [name](Store& s) {
    auto id = s.CreateAlarm(lumo_test::MakeAlarm(name, "08:00"));
    if (id) return std::string("ok");
    const std::string& m = id.error().message();
    // A trigger's text arrives in the error's message and is looked for there, while Busy is told
    // by its code. Anything else keeps its message for the test's report.
    if (m.contains("refused here")) return std::string("refused");
    if (m.contains("undone here")) return std::string("undone");
    if (id.error().code() == Error::Code::Busy) return std::string("busy");
    return "failed: " + m;
  };
}

// A create held to a limit, in a word: made, or refused for the limit.
std::function<std::string(Store&)> createWithin(size_t limit) {
  return [limit](Store& s) {
    auto made = s.CreateAlarmWithin(lumo_test::MakeAlarm("within", "08:00"), limit);
    if (!made) return "failed: " + made.error().message();
    // Reaching the limit isn't an error: the call succeeds with refused set, and there is no
    // stored alarm to compare.
    if (made->refused) return std::string("full");
    // The alarm read back is the one stored.
    if (!made->alarm || made->alarm->ID != made->id || made->alarm->Name != "within") {
      return std::string("made, but not read back");
    }
    return std::string("made");
  };
}

TEST(GroupCommit, CreatesWithinALimitCountTheWritesBeforeThemInTheirGroup) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  const int64_t first = *store.CreateAlarm(lumo_test::MakeAlarm("first", "06:00"));
  ASSERT_TRUE(store.CreateAlarm(lumo_test::MakeAlarm("second", "06:30")));
  // With the leader's, three alarms stand before the group, two short of five.
  Raw raw(file);
  // Starting from 3, the first two creates bring the count to 4 and 5 and the third is refused.
  // The delete goes back to 4, the next create fills 5 again, the one after is refused, and the
  // last, held to 6, makes the sixth.
  const std::vector<Case> cases = {
      {"a create with room", createWithin(5), "made"},
      {"a create into the last place", createWithin(5), "made"},
      {"a create with none", createWithin(5), "full"},
      {"a delete", [&](Store& s) { return outcome(s.DeleteAlarm(first)); }, "ok"},
      {"a create into the place freed", createWithin(5), "made"},
      {"a create after it", createWithin(5), "full"},
      {"a create held to a larger limit", createWithin(6), "made"},
  };
  const std::vector<std::string> got = runAsOneGroup(store, raw, cases);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;
  EXPECT_EQ(raw.Text("SELECT count(*) FROM alarms"), "6");
  EXPECT_EQ(store.CountAlarms().value_or(0), 6u);
}

TEST(GroupCommit, ACreateWithinALimitCountsAnotherProgramsAlarms) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  EXPECT_EQ(createWithin(2)(store), "made");
  EXPECT_EQ(store.CountAlarms().value_or(0), 1u);  // now kept by the store
  auto other = Store::OpenPath(file, utc());
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->CreateAlarm(lumo_test::MakeAlarm("theirs", "07:00")));
  // This store last counted one alarm, but the other has added a second since, so the limit of 2
  // is reached. Going by the kept count alone would let a third in.
  EXPECT_EQ(createWithin(2)(store), "full");
  ASSERT_TRUE((*other)->DeleteAlarm(1));
  EXPECT_EQ(createWithin(2)(store), "made");
  EXPECT_EQ(store.CountAlarms().value_or(0), 2u);
}

// No lock is held here, so how the fifty creates fall into groups is left to chance. The limit
// must hold for any grouping: 20 are made and 30 refused, whichever threads those are.
TEST(GroupCommit, ManyCreatesAtOnceStopAtTheLimit) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  constexpr size_t kLimit = 20;
  std::vector<std::string> got(50);
  std::vector<std::thread> writers;
  for (auto& g : got) writers.emplace_back([&] { g = createWithin(kLimit)(store); });
  for (auto& w : writers) w.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), "made"), ptrdiff_t(kLimit));
  EXPECT_EQ(std::count(got.begin(), got.end(), "full"), ptrdiff_t(got.size() - kLimit));
  Raw raw(file);
  EXPECT_EQ(raw.Text("SELECT count(*) FROM alarms"), std::to_string(kLimit));
}

// A rollback raised inside one write takes back what earlier writes did in the shared transaction,
// so those must not report success. The writes after it must still be carried out and committed.
TEST(GroupCommit, AWriteThatUndoesTheTransactionFailsTheWritesBeforeItInTheGroupOnly) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  Raw raw(file);
  // Another program's triggers: one that refuses its own statement, and one that
  // takes the whole transaction back.
  raw.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON alarms WHEN NEW.name = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused here'); END;"
      "CREATE TRIGGER undo BEFORE INSERT ON alarms WHEN NEW.name = 'undoing' "
      "BEGIN SELECT RAISE(ROLLBACK, 'undone here'); END;");

  // The first refused create reports undone, not refused, because the later rollback covers it
  // too. The second stands after the rollback and keeps its own error; ABORT takes back just its
  // statement, so c and d stay.
  const std::vector<Case> cases = {
      {"a create before the refusal", create("a"), "undone"},
      {"a refused create", create("refused"), "undone"},
      {"a create between", create("b"), "undone"},
      {"the create that undoes the transaction", create("undoing"), "undone"},
      {"a create after it", create("c"), "ok"},
      {"a refused create after it", create("refused"), "refused"},
      {"the last create", create("d"), "ok"},
  };
  const std::vector<std::string> got = runAsOneGroup(store, raw, cases);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;
  EXPECT_EQ(raw.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM alarms ORDER BY id)"),
            "leader,c,d");
}

TEST(GroupCommit, ACommitThatFailsFailsEveryWriteOfItsGroupAndKeepsNone) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  // The leader and then the group each wait out this timeout, so a short one keeps the test brief.
  // It must still leave time for all three cases to queue while the leader is blocked.
  auto opened = Store::OpenPath(file, utc(), 3s);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  const int64_t kept = *store.CreateAlarm(lumo_test::MakeAlarm("kept", "06:00"));

  // Another program reads and stays in its transaction: no commit can finish
  // until it ends, and each gives up after the store's lock timeout.
  Raw reader(file);
  reader.Exec("BEGIN");
  // A plain BEGIN takes no lock in SQLite; this first read does, and the open transaction keeps
  // it. Without it the commits below would go through.
  ASSERT_EQ(reader.Text("SELECT count(*) FROM alarms"), "1");

  std::string leaderGot;
  std::thread leader([&] { leaderGot = create("leader")(store); });
  ASSERT_TRUE(waitForQueue(store, true, 0));
  // By itself the update of alarm 9999 would report not found. Busy is expected, since a failed
  // commit overrides the result a write had within its group.
  const std::vector<Case> cases = {
      {"a create", create("lost"), "busy"},
      {"an update of no alarm",
       [](Store& s) {
         db::Alarm a = lumo_test::MakeAlarm("ghost", "08:30");
         a.ID = 9999;
         auto r = s.UpdateAlarm(a);
         return r ? "ok" : r.error().code() == Error::Code::Busy ? "busy" : r.error().message();
       },
       "busy"},
      {"a delete",
       [&](Store& s) {
         auto r = s.DeleteAlarm(kept);
         return r ? "ok" : r.error().code() == Error::Code::Busy ? "busy" : r.error().message();
       },
       "busy"},
  };
  // Queues the cases as runAsOneGroup does, but the lock is not let go before the joins: the
  // reader stays in its transaction until the leader and the group have both given up.
  std::vector<std::string> got(cases.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < cases.size(); ++i) {
    writers.emplace_back([&, i] { got[i] = cases[i].write(store); });
    ASSERT_TRUE(waitForQueue(store, true, i + 1)) << cases[i].what << " did not queue";
  }
  leader.join();
  for (auto& w : writers) w.join();
  EXPECT_EQ(leaderGot, "busy");
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;
  reader.Exec("COMMIT");

  // Nothing of the failed groups is in the file, and the next write goes through.
  EXPECT_EQ(reader.Text("SELECT group_concat(name, ',') FROM alarms"), "kept");
  // A transaction left open by the failed commits would show up in this write.
  EXPECT_EQ(create("after")(store), "ok");
  EXPECT_EQ(
      reader.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM alarms ORDER BY id)"),
      "kept,after");
}

TEST(GroupCommit, AWriteThatReturnedIsInTheFileBeforeAnyWriteStartedAfterIt) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;

  struct Done {
    int64_t id;
    int64_t started, returned;  // places on one counter shared by every thread
  };
  constexpr int kThreads = 8;
  constexpr int kPerThread = 30;
  std::atomic<int64_t> clock{0};
  std::atomic<int> unseen{0}, failed{0};
  std::vector<std::vector<Done>> done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Raw other(file);  // another program, which sees only what is committed
      for (int i = 0; i < kPerThread; ++i) {
        // The two numbers enclose the write. If one write's returned is below another's started,
        // the first had ended before the second began; overlapping ranges say nothing about order.
        const int64_t started = clock.fetch_add(1);
        auto id = store.CreateAlarm(lumo_test::MakeAlarm(std::to_string(t), "07:00"));
        const int64_t returned = clock.fetch_add(1);
        if (!id) {
          failed.fetch_add(1);
          continue;
        }
        // Each thread appends to its own list, so done needs no lock.
        done[static_cast<size_t>(t)].push_back({*id, started, returned});
        if (other.Text("SELECT count(*) FROM alarms WHERE id = " + std::to_string(*id)) != "1") {
          unseen.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unseen, 0) << "a write returned before its commit";

  // Identifiers are given in commit order: one that returned before another
  // started has the smaller one.
  std::vector<Done> all;
  for (const auto& d : done) all.insert(all.end(), d.begin(), d.end());
  int misordered = 0;
  for (const Done& a : all) {
    for (const Done& b : all) {
      // Ranges 0 to 3 and 5 to 8 are in order, so the first must have the smaller identifier; 0 to
      // 6 and 5 to 8 overlap and are passed over.
      if (a.returned < b.started && a.id > b.id) ++misordered;
    }
  }
  EXPECT_EQ(misordered, 0);
}

// The count is kept between calls: it must follow this store's writes, the
// failed ones not at all, and another program's.
TEST(StoreCount, FollowsOwnWritesFailedWritesAndAnotherProgramsWrites) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  Raw raw(file);
  raw.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON alarms WHEN NEW.name = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  int64_t last = 0;
  // The steps build on one another and must stay in this order, as each count is the total after
  // its step. Deleting the same identifier twice must take off one alarm, not two: 2, then 1, then
  // 1 again. The other connection's two rows make 3, the next create 4, and its delete 3.
  const struct {
    std::string what;
    std::function<void()> step;
    size_t count;
  } steps[] = {
      {"empty", [] {}, 0},
      {"a create", [&] { last = *store.CreateAlarm(lumo_test::MakeAlarm("a", "06:00")); }, 1},
      {"another create", [&] { (void)store.CreateAlarm(lumo_test::MakeAlarm("b", "06:00")); }, 2},
      {"a refused create",
       [&] { (void)store.CreateAlarm(lumo_test::MakeAlarm("refused", "06:00")); }, 2},
      {"a delete", [&] { (void)store.DeleteAlarm(last); }, 1},
      {"a delete of no alarm", [&] { (void)store.DeleteAlarm(last); }, 1},
      {"another program's insert",
       [&] { raw.Exec("INSERT INTO alarms (name, trigger) VALUES ('c', 'once'), ('d', 'once')"); },
       3},
      {"a create after it", [&] { (void)store.CreateAlarm(lumo_test::MakeAlarm("e", "06:00")); },
       4},
      {"another program's delete", [&] { raw.Exec("DELETE FROM alarms WHERE name = 'c'"); }, 3},
  };
  for (const auto& s : steps) {
    s.step();
    // Asked after each step, so that the store already has a count when the next change comes and
    // a stale one is noticed.
    auto n = store.CountAlarms();
    ASSERT_TRUE(n) << s.what << ": " << n.error().message();
    EXPECT_EQ(*n, s.count) << s.what;
    EXPECT_EQ(raw.Text("SELECT count(*) FROM alarms"), std::to_string(s.count)) << s.what;
  }
}

}  // namespace
