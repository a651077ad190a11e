// Daylight-saving changes, as an alarm clock rings them: a wall-clock minute
// that a change skips rings at the first minute after the gap, once however
// many of its minutes are due; one that a change repeats rings at its first
// pass only. Every way of asking when an alarm rings must agree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/timezone.hpp"
#include "scheduler/fake_store.hpp"
#include "scheduler/missed.hpp"
#include "scheduler/ring_text.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using namespace std::chrono;
using namespace date::literals;
using scheduler::TimePoint;
using scheduler_test::MakeAlarm;
using Strings = std::vector<std::string>;

constexpr const char* kRule = "EST5EDT,M3.2.0,M11.1.0";

base::Zone ZoneOf(std::string_view name) {
  if (name == kRule) return base::Zone::FromRule(name);
  return base::FindZone(name);
}

// "03:00 +0200": an instant on the wall clock of zone, with the offset it shows.
std::string Wall(TimePoint t, const base::Zone& zone) {
  const auto sys = floor<seconds>(t);
  const auto offset = zone->get_info(sys).offset;
  const auto local = zone->to_local(sys);
  const date::hh_mm_ss<seconds> tod{local - floor<date::days>(local)};
  const auto off = abs(offset.count());
  return fmt::format("{:02}:{:02} {}{:02}{:02}", tod.hours().count(), tod.minutes().count(),
                     offset.count() < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

Strings Walls(const std::vector<TimePoint>& ts, const base::Zone& zone) {
  Strings out;
  for (auto t : ts) out.push_back(Wall(t, zone));
  return out;
}

struct Case {
  const char* zone;
  date::year_month_day day;  // a day of a change; the hours 00:00 to 06:00 are looked at
  const char* time;          // a one-shot's Time, or "" with a cron trigger
  const char* trigger;
  Strings want;  // every ring in those hours
};

const Case kCases[] = {
    // Berlin: 02:00-02:59 skipped on 28 March, repeated on 31 October.
    {"Europe/Berlin", 2027_y / 3 / 28, "02:30", "once", {"03:00 +0200"}},
    {"Europe/Berlin", 2027_y / 3 / 28, "02:00", "once", {"03:00 +0200"}},
    {"Europe/Berlin", 2027_y / 3 / 28, "01:59", "once", {"01:59 +0100"}},
    {"Europe/Berlin", 2027_y / 3 / 28, "03:00", "once", {"03:00 +0200"}},
    {"Europe/Berlin", 2027_y / 3 / 28, "", "30 2 * * *", {"03:00 +0200"}},
    {"Europe/Berlin", 2027_y / 3 / 28, "", "*/15 2 * * *", {"03:00 +0200"}},
    {"Europe/Berlin", 2027_y / 3 / 28, "", "30 2 28 3 *", {"03:00 +0200"}},  // the gap's own date
    {"Europe/Berlin", 2027_y / 3 / 28, "", "TZ=UTC 30 0 * * *", {"01:30 +0100"}},
    {"Europe/Berlin",
     2027_y / 3 / 28,
     "",
     "0 * * * *",
     {"00:00 +0100", "01:00 +0100", "03:00 +0200", "04:00 +0200", "05:00 +0200"}},
    {"Europe/Berlin", 2027_y / 10 / 31, "02:30", "once", {"02:30 +0200"}},
    {"Europe/Berlin", 2027_y / 10 / 31, "", "30 2 * * *", {"02:30 +0200"}},
    {"Europe/Berlin",
     2027_y / 10 / 31,
     "",
     "*/15 2 * * *",
     {"02:00 +0200", "02:15 +0200", "02:30 +0200", "02:45 +0200"}},
    // Each wall-clock hour once: the repeated 02:00 does not ring again.
    {"Europe/Berlin",
     2027_y / 10 / 31,
     "",
     "0 * * * *",
     {"00:00 +0200", "01:00 +0200", "02:00 +0200", "03:00 +0100", "04:00 +0100", "05:00 +0100"}},
    // A zone prefix names the zone whose changes count.
    {"UTC", 2027_y / 10 / 31, "", "TZ=Europe/Berlin 30 2 * * *", {"00:30 +0000"}},

    // New York: 02:00-02:59 skipped on 14 March, 01:00-01:59 repeated on 7 November.
    {"America/New_York", 2027_y / 3 / 14, "02:30", "once", {"03:00 -0400"}},
    {"America/New_York", 2027_y / 3 / 14, "", "30 2 * * *", {"03:00 -0400"}},
    {"America/New_York", 2027_y / 3 / 14, "", "*/15 2 * * *", {"03:00 -0400"}},
    {"America/New_York",
     2027_y / 3 / 14,
     "",
     "0 * * * *",
     {"00:00 -0500", "01:00 -0500", "03:00 -0400", "04:00 -0400", "05:00 -0400"}},
    {"America/New_York", 2027_y / 11 / 7, "01:30", "once", {"01:30 -0400"}},
    {"America/New_York", 2027_y / 11 / 7, "", "30 1 * * *", {"01:30 -0400"}},
    {"America/New_York",
     2027_y / 11 / 7,
     "",
     "*/15 1 * * *",
     {"01:00 -0400", "01:15 -0400", "01:30 -0400", "01:45 -0400"}},
    {"America/New_York",
     2027_y / 11 / 7,
     "",
     "0 * * * *",
     {"00:00 -0400", "01:00 -0400", "02:00 -0500", "03:00 -0500", "04:00 -0500", "05:00 -0500"}},

    // Lord Howe moves by half an hour: 02:00-02:29 skipped on 3 October,
    // 01:30-01:59 repeated on 4 April.
    {"Australia/Lord_Howe", 2027_y / 10 / 3, "02:15", "once", {"02:30 +1100"}},
    {"Australia/Lord_Howe", 2027_y / 10 / 3, "", "15 2 * * *", {"02:30 +1100"}},
    {"Australia/Lord_Howe",
     2027_y / 10 / 3,
     "",
     "*/10 2 * * *",
     {"02:30 +1100", "02:40 +1100", "02:50 +1100"}},
    {"Australia/Lord_Howe",
     2027_y / 10 / 3,
     "",
     "0 * * * *",
     {"00:00 +1030", "01:00 +1030", "02:30 +1100", "03:00 +1100", "04:00 +1100", "05:00 +1100"}},
    {"Australia/Lord_Howe", 2027_y / 4 / 4, "01:45", "once", {"01:45 +1100"}},
    {"Australia/Lord_Howe",
     2027_y / 4 / 4,
     "",
     "*/15 1 * * *",
     {"01:00 +1100", "01:15 +1100", "01:30 +1100", "01:45 +1100"}},
    {"Australia/Lord_Howe",
     2027_y / 4 / 4,
     "",
     "0,30 1-2 * * *",
     {"01:00 +1100", "01:30 +1100", "02:00 +1030", "02:30 +1030"}},

    // A POSIX rule: the same changes as New York's.
    {kRule, 2027_y / 3 / 14, "02:30", "once", {"03:00 -0400"}},
    {kRule, 2027_y / 3 / 14, "", "*/15 2 * * *", {"03:00 -0400"}},
    {kRule, 2027_y / 11 / 7, "01:30", "once", {"01:30 -0400"}},
    {kRule,
     2027_y / 11 / 7,
     "",
     "0 * * * *",
     {"00:00 -0400", "01:00 -0400", "02:00 -0500", "03:00 -0500", "04:00 -0500", "05:00 -0500"}},
};

std::string Describe(const Case& c) {
  return fmt::format("{} {} '{}' '{}'", c.zone, date::format("%F", c.day), c.time, c.trigger);
}

struct Window {
  TimePoint from;
  TimePoint to;
};

Window HoursOf(const Case& c, const base::Zone& zone) {
  const auto at = [&](hours h) {
    return TimePoint{
        zone->to_sys(date::local_seconds{date::local_days{c.day} + h}, date::choose::earliest)
            .time_since_epoch()};
  };
  return {at(0h), at(6h)};
}

TEST(DaylightSaving, ShouldTriggerRingsEachWallClockMinuteOnce) {
  for (const auto& c : kCases) {
    const base::Zone zone = ZoneOf(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    const auto [from, to] = HoursOf(c, zone);
    const auto alarm = MakeAlarm(1, c.time, c.trigger);
    std::vector<TimePoint> rings;
    for (auto t = from; t < to; t += 1min) {
      // Anywhere within the minute.
      if (scheduler::shouldTrigger(alarm, t + 37s, zone)) rings.push_back(t);
    }
    EXPECT_EQ(Walls(rings, zone), c.want) << Describe(c);
  }
}

TEST(DaylightSaving, TheSchedulerRingsThemOnce) {
  for (const auto& c : kCases) {
    const base::Zone zone = ZoneOf(c.zone);
    const auto [from, to] = HoursOf(c, zone);
    scheduler_test::FakeStore store;
    store.Add(MakeAlarm(1, c.time, c.trigger));
    // Client mode: a one-shot stays on, so a second pass would show.
    scheduler::Scheduler s(store, /*clientMode=*/true, zone);
    scheduler::FiredMemory fired;
    std::vector<TimePoint> rings;
    for (auto t = from; t < to; t += 20s) {
      s.check(t, fired);
      while (auto e = s.Events().TakeFor(0ms)) {
        if (std::holds_alternative<scheduler::AlarmFired>(*e)) rings.push_back(floor<minutes>(t));
      }
    }
    EXPECT_EQ(Walls(rings, zone), c.want) << Describe(c);
  }
}

TEST(DaylightSaving, NextRingGoesFromRingToRing) {
  for (const auto& c : kCases) {
    const base::Zone zone = ZoneOf(c.zone);
    const auto [from, to] = HoursOf(c, zone);
    const auto alarm = MakeAlarm(1, c.time, c.trigger);
    std::vector<TimePoint> rings;
    for (auto at = scheduler::NextRing(alarm, from - 1s, zone); at && *at < to;
         at = scheduler::NextRing(alarm, *at, zone)) {
      rings.push_back(*at);
    }
    EXPECT_EQ(Walls(rings, zone), c.want) << Describe(c);
  }
}

TEST(DaylightSaving, TheMissedRuleFindsTheSameRings) {
  for (const auto& c : kCases) {
    const base::Zone zone = ZoneOf(c.zone);
    const auto [from, to] = HoursOf(c, zone);
    const auto alarm = MakeAlarm(1, c.time, c.trigger);
    scheduler::CronCache cache(zone);
    // Cut the window just after each ring: the latest due minute is that ring.
    std::vector<TimePoint> rings;
    for (auto end = to;;) {
      const auto due = scheduler::LatestDue(alarm, from, end, zone, cache);
      if (!due) break;
      rings.insert(rings.begin(), *due);
      end = *due;
    }
    EXPECT_EQ(Walls(rings, zone), c.want) << Describe(c);
  }
}

TEST(DaylightSaving, NextRingTextAndTheMissedReport) {
  const base::Zone berlin = base::FindZone("Europe/Berlin");
  const TimePoint night = date::sys_days{2027_y / 3 / 28} + 0h;  // 01:00 CET
  EXPECT_EQ(scheduler::NextRingSuffix(MakeAlarm(1, "02:30", "once"), night, berlin),
            "; next ring Sun 28 Mar 03:00 (in 1 h 0 min)");
  EXPECT_EQ(scheduler::NextRingSuffix(MakeAlarm(1, "", "*/15 2 * * *"), night, berlin),
            "; next ring Sun 28 Mar 03:00 (in 1 h 0 min)");
  // After the gap's ring the next is the next day's 02:30.
  EXPECT_EQ(scheduler::NextRingSuffix(MakeAlarm(1, "", "30 2 * * *"), night + 1h, berlin),
            "; next ring Mon 29 Mar 02:30 (in 23 h 30 min)");
  // After the first 02:30 of 31 October, the next is a day later, not an hour.
  const TimePoint first = date::sys_days{2027_y / 10 / 31} + 30min;  // 02:30 CEST
  EXPECT_EQ(scheduler::NextRingSuffix(MakeAlarm(1, "02:30", "once"), first, berlin),
            "; next ring Mon 1 Nov 02:30 (in 1 d 1 h)");

  // Slept through the gap: the one-shot was due at 03:00, and the report says so.
  scheduler::CronCache cache(berlin);
  const auto caught =
      scheduler::FindMissed({MakeAlarm(1, "02:30", "once")}, night, night + 3h, 5, berlin, cache);
  ASSERT_EQ(caught.Missed.size(), 1u);
  EXPECT_EQ(scheduler::MissedText(caught.Missed, night + 3h, berlin), "Missed 'alarm 1' at 03:00");
}

// An alarm whose every due minute falls in a gap rings all the same: the list
// does not mark it as one that never rings.
TEST(DaylightSaving, AnAlarmOnlyEverDueInAGapStillRings) {
  // A change on the same date every year: 02:00-02:59 skipped on 21 March.
  const base::Zone fixed = base::Zone::FromRule("CET-1CEST,J80/2,J300/3");
  ASSERT_TRUE(fixed);
  const TimePoint now = date::sys_days{2027_y / 1 / 1};
  const auto alarm = MakeAlarm(1, "", "30 2 21 3 *");
  EXPECT_FALSE(scheduler::NeverRings(alarm, now, fixed));
  scheduler::NeverRingsMemo memo(fixed);
  EXPECT_FALSE(memo(alarm, now));
  const auto next = scheduler::NextRing(alarm, now, fixed);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, date::sys_days{2027_y / 3 / 21} + 1h);  // 03:00 CEST
}

}  // namespace
