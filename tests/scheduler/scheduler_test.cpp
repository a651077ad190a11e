#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include "base/overloaded.hpp"
#include "base/timezone.hpp"
#include "scheduler/fake_store.hpp"

namespace {

using namespace std::chrono;
using namespace date::literals;
using scheduler::FiredMemory;
using scheduler::Scheduler;
using scheduler::TimePoint;
using scheduler_test::FakeRecord;
using scheduler_test::FakeStore;
using scheduler_test::MakeAlarm;

const date::time_zone* Berlin() {
  return base::FindZone("Europe/Berlin");
}

// Wall-clock time in Berlin on Monday 2026-06-01.
TimePoint At(hours h, minutes m, seconds s = seconds{0},
             date::year_month_day day = 2026_y / 6 / 1) {
  return date::zoned_time<seconds>(Berlin(), date::local_seconds{date::local_days{day} + h + m + s},
                                   date::choose::earliest)
      .get_sys_time();
}

// The fired alarms' identifiers; reports of missed alarms (which tests that
// jump across days bring about) are passed over.
std::vector<int64_t> Drain(Scheduler& s) {
  std::vector<int64_t> ids;
  while (auto e = s.Events().TakeFor(0ms)) {
    if (const auto* f = std::get_if<scheduler::AlarmFired>(&*e)) ids.push_back(f->Alarm.ID);
  }
  return ids;
}

TEST(SchedulerMinuteText, TwoDigitsOfTheLocalWallClock) {
  EXPECT_EQ(scheduler::MinuteText(At(7h, 5min, 59s), Berlin()), "07:05");
  EXPECT_EQ(scheduler::MinuteText(At(23h, 59min), Berlin()), "23:59");
  EXPECT_EQ(scheduler::MinuteText(date::sys_days{2026_y / 1 / 1} + 18h + 15min,
                                  base::FindZone("Asia/Kathmandu")),
            "00:00");
}

TEST(SchedulerShouldTrigger, OnceComparesTheMinuteTextAndCronTheActivation) {
  struct Case {
    const char* time;
    const char* trigger;
    TimePoint now;
    bool want;
  };
  const Case cases[] = {
      {"07:30", "once", At(7h, 30min), true},
      {"07:30", "once", At(7h, 30min, 59s), true},
      {"07:30", "once", At(7h, 29min, 59s), false},
      {"07:30", "once", At(7h, 31min), false},
      {"7:30", "once", At(7h, 30min), false},
      {" 07:30", "once", At(7h, 30min), false},
      {"07:30", "Once", At(7h, 30min), false},  // goes to the parser, which refuses it
      {"07:30", "", At(7h, 30min), false},
      {"", "30 7 * * 1-5", At(7h, 30min, 42s), true},                  // Monday
      {"", "30 7 * * 1-5", At(7h, 30min, 0s, 2026_y / 6 / 6), false},  // Saturday
      {"", "30 7 * * 1-5", At(7h, 31min), false},
      {"", "TZ=UTC 30 5 * * *", At(7h, 30min), true},
      {"", "0 0 30 2 *", At(0h, 0min, 0s, 2026_y / 3 / 2), false},
      {"", "@daily", At(0h, 0min), false},
      {"", "61 * * * *", At(0h, 0min), false},
  };
  for (const auto& c : cases) {
    auto alarm = MakeAlarm(1, c.time, c.trigger);
    EXPECT_EQ(scheduler::shouldTrigger(alarm, c.now, Berlin()), c.want)
        << "'" << c.time << "' '" << c.trigger << "'";
  }
}

class SchedulerCheck : public ::testing::Test {
 protected:
  // Checks once a second over [from, to).
  void RunSeconds(Scheduler& s, TimePoint from, TimePoint to) {
    for (auto t = from; t < to; t += 1s) s.check(t, fired);
  }
  FakeStore store;
  FiredMemory fired;
};

TEST_F(SchedulerCheck, OneShotFiresOnceThenIsMarkedAndSwitchedOffInHostMode) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  Scheduler s(store, /*clientMode=*/false, Berlin());
  RunSeconds(s, At(7h, 29min), At(7h, 32min));

  auto event = s.Events().TakeFor(0ms);
  ASSERT_TRUE(event);
  const auto* fired1 = std::get_if<scheduler::AlarmFired>(&*event);
  ASSERT_NE(fired1, nullptr);
  EXPECT_EQ(fired1->Alarm.ID, 1);
  EXPECT_TRUE(fired1->Alarm.Enabled);  // the copy from before it was switched off
  EXPECT_FALSE(fired1->Alarm.LastTriggered);
  EXPECT_TRUE(Drain(s).empty());
  EXPECT_EQ(store.Marked(), std::vector<int64_t>{1});
  EXPECT_EQ(store.Toggled(), std::vector<int64_t>{1});
  EXPECT_FALSE(store.Alarms()[0].Enabled);
}

TEST_F(SchedulerCheck, ClientModeFiresOnceAndRecordsNothing) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  Scheduler s(store, /*clientMode=*/true, Berlin());
  RunSeconds(s, At(7h, 29min), At(7h, 32min));

  EXPECT_EQ(Drain(s), std::vector<int64_t>{1});
  EXPECT_TRUE(store.Marked().empty());
  EXPECT_TRUE(store.Toggled().empty());
  EXPECT_TRUE(store.Alarms()[0].Enabled);
}

TEST_F(SchedulerCheck, CronAlarmIsMarkedButStaysEnabled) {
  store.Add(MakeAlarm(1, "07:30", "30 7 * * 1-5"));
  store.Add(MakeAlarm(2, "07:30", "30 7 * * 1-5", /*enabled=*/false));
  store.Add(MakeAlarm(3, "07:30", "not a cron expression"));
  Scheduler s(store, false, Berlin());
  RunSeconds(s, At(7h, 29min, 50s), At(7h, 30min, 10s));
  RunSeconds(s, At(7h, 29min, 50s, 2026_y / 6 / 2), At(7h, 30min, 10s, 2026_y / 6 / 2));
  RunSeconds(s, At(7h, 29min, 50s, 2026_y / 6 / 6), At(7h, 30min, 10s, 2026_y / 6 / 6));  // Sat

  EXPECT_EQ(Drain(s), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(store.Marked(), (std::vector<int64_t>{1, 1}));
  EXPECT_TRUE(store.Toggled().empty());
  EXPECT_TRUE(store.Alarms()[0].Enabled);
}

TEST_F(SchedulerCheck, FullQueueDropsTheEventButTheAlarmCountsAsFired) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  Scheduler s(store, false, Berlin());
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(s.Events().TryOffer(scheduler::AlarmFired{MakeAlarm(100 + i, "", "")}));

  RunSeconds(s, At(7h, 30min), At(7h, 30min, 5s));
  EXPECT_EQ(s.Events().Size(), 10u);
  EXPECT_EQ(store.Marked(), std::vector<int64_t>{1});
  EXPECT_EQ(store.Toggled(), std::vector<int64_t>{1});
  EXPECT_EQ(fired.at(1), "07:30");
  EXPECT_EQ(Drain(s).back(), 109);  // nothing of alarm 1 reached the queue
}

TEST_F(SchedulerCheck, FailedRecordingStillFires) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  store.FailMarks(true);
  Scheduler s(store, false, Berlin());
  s.check(At(7h, 30min), fired);
  EXPECT_EQ(Drain(s), std::vector<int64_t>{1});
  EXPECT_EQ(store.Toggled(), std::vector<int64_t>{1});
}

TEST_F(SchedulerCheck, FailedListingIsRetriedInTheSameMinute) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  fired[7] = "07:29";
  Scheduler s(store, false, Berlin());
  store.FailListings(1);
  s.check(At(7h, 30min), fired);
  EXPECT_TRUE(Drain(s).empty());
  EXPECT_EQ(fired.count(7), 1u);  // a failed check leaves the memory alone
  s.check(At(7h, 30min, 1s), fired);
  EXPECT_EQ(Drain(s), std::vector<int64_t>{1});
  EXPECT_EQ(fired.count(7), 0u);
}

TEST_F(SchedulerCheck, NewMinuteClearsTheFiredMemory) {
  store.Add(MakeAlarm(1, "", "* * * * *"));
  Scheduler s(store, false, Berlin());
  fired[1] = "07:30";
  fired[99] = "07:30";
  s.check(At(7h, 30min, 10s), fired);
  EXPECT_TRUE(Drain(s).empty());
  s.check(At(7h, 31min), fired);
  EXPECT_EQ(Drain(s), std::vector<int64_t>{1});
  EXPECT_EQ(fired, (FiredMemory{{1, "07:31"}}));
}

TEST_F(SchedulerCheck, DaylightSavingChanges) {
  store.Add(MakeAlarm(1, "", "30 2 * * *"));
  store.Add(MakeAlarm(2, "02:30", "once"));
  Scheduler s(store, true, Berlin());
  // 2026-03-29: the wall clock skips 02:00-02:59; 02:30 rings at 03:00, once.
  const TimePoint spring = date::sys_days{2026_y / 3 / 28} + 23h;
  for (auto t = spring; t < spring + 4h; t += 20s) s.check(t, fired);
  EXPECT_EQ(Drain(s), (std::vector<int64_t>{1, 2}));
  // 2026-10-25: 02:30 comes twice, an hour apart, and rings at the first only.
  const TimePoint autumn = date::sys_days{2026_y / 10 / 24} + 23h;
  for (auto t = autumn; t < autumn + 4h; t += 20s) s.check(t, fired);
  EXPECT_EQ(Drain(s), (std::vector<int64_t>{1, 2}));
}

// What reached the queue, in order: "fire N", "missed N@HH:MM,..." or "changed".
std::vector<std::string> Events(Scheduler& s) {
  std::vector<std::string> out;
  while (auto e = s.Events().TakeFor(0ms)) {
    out.push_back(std::visit(
        base::Overloaded{
            [](const scheduler::StoreChanged&) { return std::string("changed"); },
            [](const scheduler::AlarmFired& f) { return "fire " + std::to_string(f.Alarm.ID); },
            [](const scheduler::AlarmsMissed& r) {
              std::string line = "missed";
              for (const auto& m : r.Missed) {
                line +=
                    " " + std::to_string(m.Alarm.ID) + "@" + scheduler::MinuteText(m.Due, Berlin());
              }
              return line;
            }},
        *e));
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST_F(SchedulerCheck, StoppedAcrossAnAlarmRingsLateWithinTheTimeout) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  Scheduler s(store, false, Berlin());
  s.check(At(7h, 29min, 59s), fired);
  s.check(At(7h, 33min, 20s), fired);  // continued three minutes later
  EXPECT_EQ(Events(s), Strings{"fire 1"});
  EXPECT_EQ(store.Marked(), std::vector<int64_t>{1});
  EXPECT_EQ(store.Toggled(), std::vector<int64_t>{1});
  RunSeconds(s, At(7h, 33min, 21s), At(7h, 34min, 10s));
  EXPECT_TRUE(Events(s).empty());
}

TEST_F(SchedulerCheck, StoppedBeyondTheTimeoutReportsAndRecordsNothing) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  store.Add(MakeAlarm(2, "", "20 7 * * *"));
  Scheduler s(store, false, Berlin());
  s.SetTimeoutMinutes([] { return int64_t{10}; });
  s.check(At(7h, 0min), fired);
  s.check(At(7h, 40min), fired);
  EXPECT_EQ(Events(s), Strings{"missed 2@07:20 1@07:30"});
  EXPECT_TRUE(store.Marked().empty());
  EXPECT_TRUE(store.Toggled().empty());
  EXPECT_TRUE(store.Alarms()[0].Enabled);  // a missed one-shot stays on
}

TEST_F(SchedulerCheck, TheReportComesBeforeTheLateRingAndTheCurrentMinute) {
  store.Add(MakeAlarm(1, "07:20", "once"));
  store.Add(MakeAlarm(2, "07:30", "once"));
  store.Add(MakeAlarm(3, "07:31", "once"));
  Scheduler s(store, true, Berlin());
  s.check(At(7h, 10min), fired);
  s.check(At(7h, 31min, 5s), fired);
  EXPECT_EQ(Events(s), (Strings{"missed 1@07:20", "fire 2", "fire 3"}));
  EXPECT_TRUE(store.Marked().empty());  // client mode records no late ring either
}

TEST_F(SchedulerCheck, AnAlarmDueNowAndMissedRingsOnce) {
  store.Add(MakeAlarm(1, "", "* * * * *"));
  Scheduler s(store, false, Berlin());
  s.check(At(7h, 0min), fired);
  s.check(At(7h, 5min), fired);
  EXPECT_EQ(Events(s), (Strings{"fire 1", "fire 1"}));  // 07:00, then 07:05 only
  EXPECT_EQ(store.Marked().size(), 2u);
}

TEST_F(SchedulerCheck, ADayLongStopDoesNotTakeTodayForYesterday) {
  // The fired memory holds minute texts; after a gap of exactly a day the old
  // entry reads like today's.
  store.Add(MakeAlarm(1, "", "30 7 * * *"));
  Scheduler s(store, false, Berlin());
  s.check(At(7h, 30min, 10s), fired);
  s.check(At(7h, 30min, 20s, 2026_y / 6 / 2), fired);
  EXPECT_EQ(Events(s), (Strings{"fire 1", "fire 1"}));
}

// The wall clock put back: what rang does not ring again, what did not ring
// still does.
TEST_F(SchedulerCheck, AStepBackDoesNotRingAnOccurrenceAgain) {
  struct Case {
    const char* what;
    db::Alarm alarm;
    TimePoint rangAt;  // checked at this instant, then
    TimePoint backTo;  // the clock was put back to this one
    Strings want;      // the events from then on, once a second to 07:32
  };
  const Case cases[] = {
      {"fifteen seconds back",
       MakeAlarm(1, "", "30 7 * * *"),
       At(7h, 30min, 10s),
       At(7h, 29min, 55s),
       {}},
      {"a one-shot in client mode, which stays on",
       MakeAlarm(1, "07:30", "once"),
       At(7h, 30min, 10s),
       At(7h, 29min, 55s),
       {}},
      {"twenty minutes back",
       MakeAlarm(1, "", "30 7 * * *"),
       At(7h, 30min, 30s),
       At(7h, 10min),
       {}},
      {"every minute: those before the last ring do not ring again either",
       MakeAlarm(1, "", "* * * * *"), At(7h, 31min, 0s), At(7h, 29min, 30s),
       Strings{"fire 1"}},  // 07:32 only
      {"a day and more back: the clock was wrong, and the real minute rings",
       MakeAlarm(1, "", "30 7 * * *"), At(7h, 30min, 0s, 2026_y / 6 / 3), At(7h, 29min, 30s),
       Strings{"fire 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore cstore;
    cstore.Add(c.alarm);
    Scheduler s(cstore, /*clientMode=*/true, Berlin());
    FiredMemory cfired;
    if (c.alarm.Trigger == "* * * * *") s.check(At(7h, 30min, 0s), cfired);
    s.check(c.rangAt, cfired);
    ASSERT_FALSE(Events(s).empty());
    for (auto t = c.backTo; t < At(7h, 32min, 1s); t += 1s) s.check(t, cfired);
    EXPECT_EQ(Events(s), c.want);
  }
}

TEST_F(SchedulerCheck, AnAlarmEditedAfterAStepBackRingsByItsNewTime) {
  store.Add(MakeAlarm(1, "", "30 7 * * *"));
  Scheduler s(store, false, Berlin());
  s.check(At(7h, 30min, 30s), fired);
  s.check(At(7h, 10min), fired);  // the clock was put back
  store.Edit([](std::vector<db::Alarm>& alarms) { alarms[0].Trigger = "20 7 * * *"; });
  RunSeconds(s, At(7h, 10min, 1s), At(7h, 31min));
  EXPECT_EQ(Events(s), (Strings{"fire 1", "fire 1"}));
}

TEST_F(SchedulerCheck, WhatRangBeforeAStepBackIsNotMissedAfterAStepForward) {
  store.Add(MakeAlarm(1, "", "30 7 * * *"));
  Scheduler s(store, false, Berlin());
  s.check(At(7h, 30min, 30s), fired);
  s.check(At(7h, 10min), fired);  // put back, then forward past 07:30 again
  s.check(At(7h, 40min), fired);
  EXPECT_EQ(Events(s), Strings{"fire 1"});
}

TEST_F(SchedulerCheck, TheRecordGivesTheMinutesWhileNotRunning) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  FakeRecord record(At(7h, 28min));  // quit at 07:28
  Scheduler s(store, false, Berlin(), &record);
  RunSeconds(s, At(7h, 31min, 40s), At(7h, 32min, 30s));
  EXPECT_EQ(Events(s), Strings{"fire 1"});
  EXPECT_EQ(record.Loads(), 1);
  // Written once a minute, with the minute's start.
  EXPECT_EQ(record.Writes(), (std::vector<TimePoint>{At(7h, 31min), At(7h, 32min)}));
}

TEST_F(SchedulerCheck, NoRecordOrAFailingOneMissesNothing) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  FakeRecord record;
  record.FailWrites(true);
  Scheduler s(store, false, Berlin(), &record);
  s.check(At(7h, 40min), fired);  // first start: nothing before it counts
  s.check(At(7h, 40min, 1s), fired);
  EXPECT_TRUE(Events(s).empty());
  EXPECT_EQ(record.Writes().size(), 1u);  // not retried within the minute
  store.FailListings(1);
  s.check(At(7h, 41min), fired);
  EXPECT_EQ(record.Writes().size(), 1u);  // only successful checks count
}

TEST_F(SchedulerCheck, AFailedListingLeavesItsMinuteSkipped) {
  store.Add(MakeAlarm(1, "07:30", "once"));
  Scheduler s(store, true, Berlin());
  s.check(At(7h, 29min, 59s), fired);
  store.FailListings(60);
  RunSeconds(s, At(7h, 30min), At(7h, 31min));
  s.check(At(7h, 31min), fired);
  EXPECT_EQ(Events(s), Strings{"fire 1"});
}

TEST_F(SchedulerCheck, AStoreIsListedAgainOnlyOnceItsVersionMovesAndOthersChangesArePassedOn) {
  using V = db::StoreVersion;
  store.Add(MakeAlarm(1, "07:30", "once"));
  Scheduler s(store, false, Berlin());
  struct Step {
    std::optional<V> version;
    int listings;  // made by this check
    Strings events;
  };
  const Step steps[] = {
      {V{0, 1}, 1, {}},           // the first check lists; nothing seen before it
      {V{0, 1}, 0, {}},           // nothing written: the kept listing serves
      {V{1, 1}, 1, {}},           // written through this process: announced elsewhere
      {V{1, 2}, 1, {"changed"}},  // another program wrote
      {std::nullopt, 1, {}},      // the store cannot tell: listed, nothing kept
      {V{1, 2}, 1, {}},           // listed again, and nothing new from others
      {V{1, 2}, 0, {}},          {V{1, 3}, 1, {"changed"}},
  };
  int second = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(second);
    store.SetVersion(step.version);
    const int before = store.Listings();
    s.check(At(6h, 0min, seconds{second++}), fired);
    EXPECT_EQ(store.Listings() - before, step.listings);
    EXPECT_EQ(Events(s), step.events);
  }

  // An alarm written by another program rings in the same second as its notice.
  store.Edit([](std::vector<db::Alarm>& alarms) { alarms[0].Time = "06:00"; });
  store.SetVersion(V{1, 4});
  s.check(At(6h, 0min, 30s), fired);
  EXPECT_EQ(Events(s), (Strings{"changed", "fire 1"}));
  // Its marking is this process's own write: the next check lists again and sees it off.
  store.SetVersion(V{3, 4});
  s.check(At(6h, 0min, 31s), fired);
  EXPECT_FALSE(store.Alarms()[0].Enabled);
  EXPECT_EQ(Events(s), Strings{});
}

TEST_F(SchedulerCheck, WordOfAChangeWaitsForRoomInTheQueue) {
  using V = db::StoreVersion;
  store.SetVersion(V{0, 1});
  Scheduler s(store, false, Berlin());
  s.check(At(6h, 0min), fired);
  for (size_t i = 0; i < Scheduler::kQueueCapacity; ++i) {
    ASSERT_TRUE(s.Events().TryOffer(scheduler::AlarmFired{MakeAlarm(99, "06:00", "once")}));
  }
  store.SetVersion(V{0, 2});
  s.check(At(6h, 0min, 1s), fired);  // the queue is full: the word waits
  EXPECT_EQ(Events(s).size(), Scheduler::kQueueCapacity);
  s.check(At(6h, 0min, 2s), fired);
  EXPECT_EQ(Events(s), Strings{"changed"});
  s.check(At(6h, 0min, 3s), fired);
  EXPECT_EQ(Events(s), Strings{}) << "said once";
}

TEST(SchedulerTickPlan, AnOverrunLeavesAtMostOneTickWaiting) {
  using Clock = scheduler::TickPlan::Clock;
  const Clock::time_point start{};
  scheduler::TickPlan plan(start);
  EXPECT_FALSE(plan.TakeWaiting());
  EXPECT_EQ(plan.NextDue(), start + 1s);
  plan.CheckEnded(start + 1200ms);
  EXPECT_FALSE(plan.TakeWaiting());
  EXPECT_EQ(plan.NextDue(), start + 2s);
  plan.CheckEnded(start + 5500ms);  // ticks at 3, 4 and 5 fell due meanwhile
  EXPECT_EQ(plan.TakeWaiting(), start + 3s);
  EXPECT_FALSE(plan.TakeWaiting());
  plan.CheckEnded(start + 5600ms);
  EXPECT_FALSE(plan.TakeWaiting());
  EXPECT_EQ(plan.NextDue(), start + 6s);
  plan.CheckEnded(start + 7s);  // ended exactly on the next tick
  EXPECT_EQ(plan.TakeWaiting(), start + 7s);
  EXPECT_EQ(plan.NextDue(), start + 8s);
}

// The grid moves by less than half a second onto the instant just after a wall-clock
// second, from wherever it lay; a grid already there stays put.
TEST(SchedulerTickPlan, RealignPutsTheNextTickJustAfterAWallClockSecond) {
  using Clock = scheduler::TickPlan::Clock;
  constexpr auto after = scheduler::TickPlan::kAfterSecond;
  const Clock::time_point steady{};
  const TimePoint second = date::sys_days{2026_y / 3 / 29} + 1h;  // a whole second
  struct Case {
    std::chrono::milliseconds wallPastSecond;  // the wall clock at `steady`, past `second`
    std::chrono::milliseconds want;            // the tick after realigning, past `steady`
  };
  const Case cases[] = {
      {0ms, 1s + after},            // a second after a whole second: just after it
      {1ms, 1s},                    // already on the grid
      {300ms, 1s - 300ms + after},  // back by 299 ms
      {499ms, 1s - 499ms + after},  // back by 498 ms, still under half a second
      {502ms, 2s - 502ms + after},  // forward by 499 ms
      {999ms, 2s - 999ms + after},  // forward by 2 ms
  };
  for (const auto& c : cases) {
    scheduler::TickPlan plan(steady);
    plan.Realign(steady, second + c.wallPastSecond);
    EXPECT_EQ(plan.NextDue(), steady + c.want) << c.wallPastSecond.count();
    plan.Realign(steady, second + c.wallPastSecond);
    EXPECT_EQ(plan.NextDue(), steady + c.want + 1s) << c.wallPastSecond.count();
  }
  // Before the epoch the same rule holds.
  scheduler::TickPlan plan(steady);
  plan.Realign(steady, TimePoint{} - 1h - 800ms);  // 200 ms past a second
  EXPECT_EQ(plan.NextDue(), steady + 1s - 200ms + after);
}

TEST(SchedulerLoop, FiresThroughTheQueueAndStopsQuickly) {
  FakeStore store;
  store.Add(MakeAlarm(1, "", "* * * * *"));
  auto s = Scheduler::New(store, false, Berlin());
  s->Start();
  auto event = s->Events().TakeFor(10s);
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<scheduler::AlarmFired>(*event));
  EXPECT_EQ(std::get<scheduler::AlarmFired>(*event).Alarm.ID, 1);
  s->Stop();
  EXPECT_TRUE(s->Done().WaitFor(5s));
  EXPECT_EQ(store.Marked(), std::vector<int64_t>{1});
}

TEST(SchedulerLoop, StopBeforeTheFirstTickChecksNothing) {
  FakeStore store;
  Scheduler s(store, false, Berlin());
  s.Start();
  s.Stop();
  EXPECT_TRUE(s.Done().WaitFor(5s));
  EXPECT_EQ(store.Listings(), 0);
}

TEST(SchedulerLoop, AChangeBetweenStartAndTheFirstCheckIsPassedOn) {
  // The interface lists once the scheduler has started: what another program
  // writes after that must not be taken for the state it listed.
  FakeStore store;
  store.SetVersion(db::StoreVersion{0, 1});
  Scheduler s(store, false, Berlin());
  s.Start();
  s.Stop();
  ASSERT_TRUE(s.Done().WaitFor(5s));
  store.SetVersion(db::StoreVersion{0, 2});
  FiredMemory fired;
  s.check(At(6h, 0min), fired);
  EXPECT_EQ(Events(s), Strings{"changed"});
}

TEST(SchedulerLoop, DestructorEndsAStartedLoop) {
  FakeStore store;
  store.FailListings(1000000);
  {
    Scheduler s(store, true, Berlin());
    s.Start();
  }
  SUCCEED();
}

}  // namespace
