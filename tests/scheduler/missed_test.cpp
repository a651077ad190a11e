/*
 * Checks how the occurrences in the minutes skipped between two checks are split into at most one
 * alarm to ring late and a list to report. A table of cases, set in Berlin around ordinary days
 * and both offset changes of 2026, goes through FindMissed, and each result is cut down to
 * identifiers and due times before it is compared. A second test repeats the split in a zone given
 * as a rule instead of a name. The last one covers the cache of parsed cron texts that FindMissed
 * is handed by its caller.
 */
#include "scheduler/missed.hpp"

#include <gtest/gtest.h>

#include "base/timezone.hpp"
#include "scheduler/fake_store.hpp"

namespace {

using namespace std::chrono;
using namespace date::literals;
using scheduler::TimePoint;
using scheduler_test::MakeAlarm;

const date::time_zone* Berlin() {
  return base::FindZone("Europe/Berlin");
}

// A wall-clock time in Berlin; the earlier of two when the wall clock repeats.
TimePoint At(date::year_month_day day, hours h, minutes m, seconds s = 0s,
             date::choose which = date::choose::earliest) {
  // On 2026-10-25, 02:50 is 00:50 UTC with earliest and 01:50 UTC with latest, which is how the
  // cases below place a check in the second pass.
  return date::zoned_time<seconds>(Berlin(), date::local_seconds{date::local_days{day} + h + m + s},
                                   which)
      .get_sys_time();
}

// The weekday matters: "45 7 * * 1" in the table is due only because this is a Monday.
constexpr auto kMon = 2026_y / 6 / 1;
constexpr auto kTue = 2026_y / 6 / 2;

struct Expect {
  int64_t id;
  TimePoint due;
  bool operator==(const Expect&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Expect's namespace. The
// zone's abbreviation in the output tells the two passes of a repeated hour apart, CEST from CET.
void PrintTo(const Expect& e, std::ostream* os) {
  *os << "#" << e.id << " at "
      << date::format("%F %T %Z", date::zoned_time<seconds>(Berlin(), floor<seconds>(e.due)));
}

struct Case {
  const char* what;
  std::vector<db::Alarm> alarms;
  // This minute counts as checked, whatever its second: after a check at 07:30:01 an alarm of
  // 07:30 is not skipped.
  TimePoint lastCheck;
  TimePoint now;
  // In minutes, and the limit itself is out: with 5, an alarm of 07:30 still rings late at
  // 07:34:59 but is reported at 07:35:00. Zero or less lets nothing ring late, and INT64_MAX must
  // not overflow when turned into a duration.
  int64_t timeout;
  std::optional<Expect> late;
  // In due order, with ties in list order, and without the alarm that rings late.
  std::vector<Expect> missed;
};

TEST(FindMissed, TheSkippedMinuteRule) {
  auto once = [](int64_t id, const char* time, bool enabled = true) {
    return MakeAlarm(id, time, "once", enabled);
  };
  auto cron = [](int64_t id, const char* expr) { return MakeAlarm(id, "", expr); };
  // In the case that looks back seven days the last check is 19 days old, but from 8 June 08:00
  // the search reaches only to 1 June 08:00. It finds 1 June 20:00 and not 31 May 20:00, and of
  // the daily 07:30 only the latest, 8 June's. In the last case 02:10 of the second pass is 01:10
  // UTC, so the first 02:30, at 00:30 UTC, is 40 minutes old and is reported.
  const Case cases[] = {
      {"a gap of two minutes; due a minute ago",
       {once(1, "07:30")},
       At(kMon, 7h, 29min, 59s),
       At(kMon, 7h, 31min, 10s),
       5,
       Expect{1, At(kMon, 7h, 30min)},
       {}},
      {"no gap: the current minute is the check's own",
       {once(1, "07:30")},
       At(kMon, 7h, 29min, 59s),
       At(kMon, 7h, 30min, 5s),
       5,
       std::nullopt,
       {}},
      {"the last checked minute itself is not skipped",
       {once(1, "07:30")},
       At(kMon, 7h, 30min, 1s),
       At(kMon, 7h, 40min),
       5,
       std::nullopt,
       {}},
      {"just inside the timeout",
       {once(1, "07:30")},
       At(kMon, 7h, 0min),
       At(kMon, 7h, 34min, 59s),
       5,
       Expect{1, At(kMon, 7h, 30min)},
       {}},
      {"exactly the timeout ago: reported",
       {once(1, "07:30")},
       At(kMon, 7h, 0min),
       At(kMon, 7h, 35min),
       5,
       std::nullopt,
       {{1, At(kMon, 7h, 30min)}}},
      {"no timeout at all",
       {once(1, "07:30")},
       At(kMon, 7h, 0min),
       At(kMon, 7h, 31min),
       0,
       std::nullopt,
       {{1, At(kMon, 7h, 30min)}}},
      {"a negative timeout",
       {once(1, "07:30")},
       At(kMon, 7h, 0min),
       At(kMon, 7h, 31min),
       -3,
       std::nullopt,
       {{1, At(kMon, 7h, 30min)}}},
      {"a timeout beyond any gap",
       {once(1, "07:30")},
       At(kMon, 7h, 0min),
       At(kTue, 7h, 0min),
       INT64_MAX,
       Expect{1, At(kMon, 7h, 30min)},
       {}},
      {"only the latest rings; the earlier one is reported though recent",
       {once(1, "07:30"), cron(2, "32 7 * * *")},
       At(kMon, 7h, 0min),
       At(kMon, 7h, 33min, 30s),
       5,
       Expect{2, At(kMon, 7h, 32min)},
       {{1, At(kMon, 7h, 30min)}}},
      {"a tie goes to the first in list order",
       {cron(2, "30 7 * * *"), once(1, "07:30")},
       At(kMon, 7h, 0min),
       At(kMon, 7h, 31min),
       5,
       Expect{2, At(kMon, 7h, 30min)},
       {{1, At(kMon, 7h, 30min)}}},
      {"reported in due order, not list order",
       {once(3, "08:00"), once(1, "07:30"), cron(2, "45 7 * * 1")},
       At(kMon, 6h, 0min),
       At(kMon, 9h, 0min),
       5,
       std::nullopt,
       {{1, At(kMon, 7h, 30min)}, {2, At(kMon, 7h, 45min)}, {3, At(kMon, 8h, 0min)}}},
      {"each alarm once, at its latest due minute",
       {cron(1, "*/10 * * * *"), once(2, "07:30")},
       At(kMon, 6h, 0min),
       At(kMon, 9h, 5min),
       2,
       std::nullopt,
       {{2, At(kMon, 7h, 30min)}, {1, At(kMon, 9h, 0min)}}},
      {"across midnight",
       {once(1, "23:30")},
       At(kMon, 23h, 0min),
       At(kTue, 0h, 10min),
       5,
       std::nullopt,
       {{1, At(kMon, 23h, 30min)}}},
      {"a gap of eight days looks back seven",
       {once(1, "07:30"), cron(2, "0 20 1 6 *"), cron(3, "0 20 31 5 *")},
       At(2026_y / 5 / 20, 0h, 0min),
       At(2026_y / 6 / 8, 8h, 0min),
       5,
       std::nullopt,
       {{2, At(kMon, 20h, 0min)}, {1, At(2026_y / 6 / 8, 7h, 30min)}}},
      {"disabled, malformed and refused alarms are never missed",
       {once(1, "07:30", false), once(2, "7:30"), once(3, "24:00"), cron(4, "Once"),
        cron(5, "0 0 30 2 *"), MakeAlarm(6, "07:30", "")},
       At(kMon, 6h, 0min),
       At(kMon, 9h, 0min),
       5,
       std::nullopt,
       {}},
      {"a step back skips nothing",
       {once(1, "07:30")},
       At(kMon, 8h, 0min),
       At(kMon, 7h, 0min),
       5,
       std::nullopt,
       {}},
      {"skipped wall times of the spring change are due at the first minute after the gap",
       {once(1, "02:30"), cron(2, "30 2 * * *")},
       At(2026_y / 3 / 29, 1h, 55min),
       At(2026_y / 3 / 29, 3h, 10min),
       120,
       Expect{1, At(2026_y / 3 / 29, 3h, 0min)},
       {{2, At(2026_y / 3 / 29, 3h, 0min)}}},
      {"and the minutes around them as they come",
       {cron(1, "* * * * *")},
       At(2026_y / 3 / 29, 1h, 55min),
       At(2026_y / 3 / 29, 3h, 10min),
       5,
       Expect{1, At(2026_y / 3 / 29, 3h, 9min)},
       {}},
      {"many skipped due minutes are one",
       {cron(1, "*/15 2 * * *")},
       At(2026_y / 3 / 29, 1h, 55min),
       At(2026_y / 3 / 29, 3h, 2min),
       5,
       Expect{1, At(2026_y / 3 / 29, 3h, 0min)},
       {}},
      {"a gap that the last check saw end is not skipped",
       {once(1, "02:30")},
       At(2026_y / 3 / 29, 3h, 0min, 5s),
       At(2026_y / 3 / 29, 3h, 10min),
       30,
       std::nullopt,
       {}},
      {"a repeated wall time counts at its first pass only",
       {once(1, "02:30")},
       At(2026_y / 10 / 25, 1h, 50min),
       At(2026_y / 10 / 25, 2h, 50min, 0s, date::choose::latest),
       30,
       std::nullopt,
       {{1, At(2026_y / 10 / 25, 2h, 30min)}}},
      {"and is not due when only the second pass was skipped",
       {once(1, "02:30"), cron(2, "30 2 * * *")},
       At(2026_y / 10 / 25, 2h, 50min),
       At(2026_y / 10 / 25, 2h, 50min, 0s, date::choose::latest),
       120,
       std::nullopt,
       {}},
      {"the first pass is due when the skipped minutes end in the second",
       {cron(1, "30 2 * * *")},
       At(2026_y / 10 / 25, 1h, 50min),
       At(2026_y / 10 / 25, 2h, 10min, 0s, date::choose::latest),
       5,
       std::nullopt,
       {{1, At(2026_y / 10 / 25, 2h, 30min)}}},
  };
  for (const auto& c : cases) {
    // A new cache for each case, so that no case depends on what an earlier one parsed.
    scheduler::CronCache cache(Berlin());
    const auto got =
        scheduler::FindMissed(c.alarms, c.lastCheck, c.now, c.timeout, Berlin(), cache);
    std::optional<Expect> late;
    if (got.Late) late = Expect{got.Late->Alarm.ID, got.Late->Due};
    std::vector<Expect> missed;
    for (const auto& m : got.Missed) missed.push_back({m.Alarm.ID, m.Due});
    // Not fatal, so one run shows every failing case, each named by its text.
    EXPECT_EQ(late, c.late) << c.what;
    EXPECT_EQ(missed, c.missed) << c.what;
  }
}

TEST(FindMissed, RuleZonesWorkLikeNamedOnes) {
  // Describes Berlin's own offsets in 2026, so At's instants fit it too. The sign is the reverse
  // of the usual one: CET-1 is an hour ahead of UTC.
  const base::Zone rule = base::Zone::FromRule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(rule);
  const std::vector<db::Alarm> alarms = {MakeAlarm(1, "07:30", "once"),
                                         MakeAlarm(2, "", "45 7 * * *")};
  scheduler::CronCache cache(rule);
  // At 07:47 the alarm of 07:45 is two minutes old and rings late; that of 07:30 is 17 minutes
  // old, beyond the timeout of 5, and is reported.
  const auto got =
      scheduler::FindMissed(alarms, At(kMon, 7h, 0min), At(kMon, 7h, 47min), 5, rule, cache);
  ASSERT_TRUE(got.Late);
  EXPECT_EQ(got.Late->Alarm.ID, 2);
  EXPECT_EQ(got.Late->Due, At(kMon, 7h, 45min));
  ASSERT_EQ(got.Missed.size(), 1u);
  EXPECT_EQ(got.Missed[0].Due, At(kMon, 7h, 30min));
}

TEST(CronCache, ParsesEachTextOnceAndForgetsWhenFull) {
  scheduler::CronCache cache(Berlin());
  const auto* first = cache.Get("30 7 * * 1-5");
  ASSERT_NE(first, nullptr);
  // The same pointer shows that the text was not parsed again.
  EXPECT_EQ(cache.Get("30 7 * * 1-5"), first);
  // A refused text gives null but still takes an entry, hence the size of 2, so it need not be
  // tried again at each look.
  EXPECT_EQ(cache.Get("@daily"), nullptr);
  EXPECT_EQ(cache.Size(), 2u);
  cache.Trim(2);
  EXPECT_EQ(cache.Size(), 2u);
  // One entry over the limit empties the whole cache instead of dropping just the surplus, so
  // pointers from Get, such as first, must not be used after a Trim.
  cache.Trim(1);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
