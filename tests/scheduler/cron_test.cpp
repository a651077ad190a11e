/*
 * Exercises cron expressions in two stages: ParseCron turns text and a local zone into a
 * CronSchedule or an error, and the schedule then answers questions about time. The parse tests
 * compare error texts exactly and look at the resulting bit sets and star flags, which decide how
 * the two day fields combine in Matches. The time tests put Next, ActivatesAt and LastIn to the
 * same schedules, so that searching forwards, testing one minute and searching backwards have to
 * agree, above all where a zone changes its offset. Expected instants are mostly written in UTC,
 * which keeps them independent of the zone conversion under test.
 */
#include "scheduler/cron.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/timezone.hpp"

namespace {

using namespace std::chrono;
using namespace date::literals;
using scheduler::CronSchedule;
using scheduler::ParseCron;
using scheduler::TimePoint;

// An ASSERT cannot be used in a function that returns a value, so an unknown name is reported here
// and the null pointer still goes back to the caller.
const date::time_zone* Zone(std::string_view name) {
  const auto* z = base::FindZone(name);
  EXPECT_NE(z, nullptr) << name;
  return z;
}

// The instant of a wall-clock time (its first occurrence when it repeats).
TimePoint Wall(std::string_view zone, date::year_month_day day, minutes tod) {
  // Without a choose argument, zoned_time throws for a wall-clock time that is repeated or
  // skipped. With earliest, a repeated time gives its first pass and a skipped one gives the
  // instant of the change.
  return date::zoned_time<seconds>(Zone(zone), date::local_seconds{date::local_days{day} + tod},
                                   date::choose::earliest)
      .get_sys_time();
}

TimePoint Utc(date::sys_days day, minutes tod) {
  return day + tod;
}

// Success becomes the text "OK", so one table can hold accepted and refused expressions side by
// side. UTC is only the local zone here; a TZ= or CRON_TZ= prefix in the expression is still
// looked up.
std::string Error(std::string_view expr) {
  auto r = ParseCron(expr, Zone("UTC"));
  return r ? "OK" : r.error().message();
}

TEST(CronParse, AcceptsAndRefusesWithExactMessages) {
  struct Case {
    std::string_view expr;
    std::string_view want;
  };
  // The rows fix the order of checks within one item: the start value, the number of hyphens, the
  // end value, the number of slashes, the step, then the range, and a zero step last. So "70/x"
  // complains about x although 70 is too large, and "5-70/0" complains about 70 before the step. A
  // single value with a step runs to the field's maximum: "25/2" is fine for minutes, but for
  // hours it becomes 25 to 23 and fails as a reversed range.
  const Case cases[] = {
      // whole expression
      {"", "empty spec string"},
      {"   ", "expected exactly 5 fields, found 0: []"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"MON-FRI", "expected exactly 5 fields, found 1: [MON-FRI]"},
      {" 0\t7  *\n* *  x ", "expected exactly 5 fields, found 6: [0 7 * * * x]"},
      {"  0\t 7 * *\t* \r\n", "OK"},
      {"@daily", "parser does not accept descriptors: @daily"},
      {"@every 5m", "parser does not accept descriptors: @every 5m"},
      {"TZ=UTC   @hourly", "parser does not accept descriptors: @hourly"},
      {" @daily", "expected exactly 5 fields, found 1: [@daily]"},
      // zone prefix
      {"TZ=Europe/Berlin 0 7 * * *", "OK"},
      {"CRON_TZ=Asia/Kathmandu 0 7 * * *", "OK"},
      {"TZ=Mars/Olympus 0 7 * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"TZ=../../../etc/passwd 0 7 * * *",
       "provided bad location ../../../etc/passwd: unknown time zone ../../../etc/passwd"},
      {"CRON_TZ=/etc/localtime 0 7 * * *",
       "provided bad location /etc/localtime: unknown time zone /etc/localtime"},
      {"TZ= 0 7 * * *", "provided bad location : unknown time zone "},
      {"TZ=UTC", "time zone prefix must be followed by a blank and the five fields"},
      {"TZ=UTC\t0 7 * * *", "provided bad location UTC\t0: unknown time zone UTC\t0"},
      {"TZ=UTC @daily x", "parser does not accept descriptors: @daily x"},
      {"TZ=UTC * * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"tz=UTC 0 7 * * *", "expected exactly 5 fields, found 6: [tz=UTC 0 7 * * *]"},
      // ranges of the five fields
      {"59 23 31 12 6", "OK"},
      {"0 0 1 1 0", "OK"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * 32 * *", "end of range (32) above maximum (31): 32"},
      {"* * * 0 *", "beginning of range (0) below minimum (1): 0"},
      {"* * * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 7 * * 7", "end of range (7) above maximum (6): 7"},
      {"0-60 * * * *", "end of range (60) above maximum (59): 0-60"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      // steps
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"*/-0 * * * *", "step of range should be a positive number: */-0"},
      {"*/-5 * * * *", "negative number (-5) not allowed: -5"},
      {"*/x * * * *", "failed to parse int from x: invalid syntax"},
      {"*/ * * * *", "failed to parse int from : invalid syntax"},
      {"*/mon * * * *", "failed to parse int from mon: invalid syntax"},
      {"*/5-3 * * * *", "failed to parse int from 5-3: invalid syntax"},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"*/+15 * * * *", "OK"},
      {"*/99999999999 * * * *", "OK"},
      {"25/2 * * * *", "OK"},
      {"* 25/2 * * *", "beginning of range (25) beyond end of range (23): 25/2"},
      // values and their syntax
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"x * * * *", "failed to parse int from x: invalid syntax"},
      {"1-x * * * *", "failed to parse int from x: invalid syntax"},
      {"-5 * * * *", "failed to parse int from : invalid syntax"},
      {"5- * * * *", "failed to parse int from : invalid syntax"},
      {"/5 * * * *", "failed to parse int from : invalid syntax"},
      {"** * * * *", "failed to parse int from **: invalid syntax"},
      {"+ * * * *", "failed to parse int from +: invalid syntax"},
      {"++5 * * * *", "failed to parse int from ++5: invalid syntax"},
      {"0x10 * * * *", "failed to parse int from 0x10: invalid syntax"},
      {"+5 +7 * * *", "OK"},
      {"5-+7 * * * *", "OK"},
      {"007 * * * *", "OK"},
      {"4294967301 * * * *", "end of range (4294967301) above maximum (59): 4294967301"},
      {"9223372036854775807 * * * *",
       "end of range (9223372036854775807) above maximum (59): 9223372036854775807"},
      {"9223372036854775808 * * * *",
       "failed to parse int from 9223372036854775808: value out of range"},
      {"99999999999999999999999 * * * *",
       "failed to parse int from 99999999999999999999999: value out of range"},
      {"*/-99999999999999999999 * * * *",
       "failed to parse int from -99999999999999999999: value out of range"},
      {"*/-9223372036854775808 * * * *",
       "negative number (-9223372036854775808) not allowed: -9223372036854775808"},
      // names: only in their own fields, any case, also as range ends
      {"0 7 * jan-DEC Sun-sat", "OK"},
      {"0 7 * * mon-fri", "OK"},
      {"0 7 * * 1-fri", "OK"},
      {"jan * * * *", "failed to parse int from jan: invalid syntax"},
      {"* * jan * *", "failed to parse int from jan: invalid syntax"},
      {"* * * sun *", "failed to parse int from sun: invalid syntax"},
      {"* * * * jan", "failed to parse int from jan: invalid syntax"},
      {"* * * january *", "failed to parse int from january: invalid syntax"},
      {"* * * * sunday", "failed to parse int from sunday: invalid syntax"},
      {"0 7 * * sat-sun", "beginning of range (6) beyond end of range (0): sat-sun"},
      // "*" and "?" forms, empty items, fields of commas alone
      {"? ? ? ? ?", "OK"},
      {"*-5 * * * *", "OK"},
      {"*-x-y-z/5 ?- * * *", "OK"},
      {"*5 * * * *", "failed to parse int from *5: invalid syntax"},
      {", * * * *", "OK"},
      {",,, ,, , , ,", "OK"},
      {"1,,2, * * * *", "OK"},
      // order: field by field, item by item
      {"60 24 * * *", "end of range (60) above maximum (59): 60"},
      {"1,60,x * * * *", "end of range (60) above maximum (59): 60"},
      {"* * * * 7 ", "end of range (7) above maximum (6): 7"},
      // order within an item
      {"x/0 * * * *", "failed to parse int from x: invalid syntax"},
      {"x-1-2 * * * *", "failed to parse int from x: invalid syntax"},
      {"1-x-2 * * * *", "too many hyphens: 1-x-2"},
      {"1-2-3/x/y * * * *", "too many hyphens: 1-2-3/x/y"},
      {"1-x/2/3 * * * *", "failed to parse int from x: invalid syntax"},
      {"60/2/3 * * * *", "too many slashes: 60/2/3"},
      {"70/x * * * *", "failed to parse int from x: invalid syntax"},
      {"70/-1 * * * *", "negative number (-1) not allowed: -1"},
      {"* * 0-40/0 * *", "beginning of range (0) below minimum (1): 0-40/0"},
      {"5-70/0 * * * *", "end of range (70) above maximum (59): 5-70/0"},
      {"9-5/0 * * * *", "beginning of range (9) beyond end of range (5): 9-5/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.expr), c.want) << "expression: " << c.expr;
}

// Bit v stands for the value v. All 64 bits are read, not just the field's own range, so a stray
// bit outside that range would show up as an extra value and fail the comparison.
std::set<int> Values(uint64_t bits) {
  std::set<int> out;
  for (int v = 0; v < 64; ++v) {
    if ((bits >> v) & 1) out.insert(v);
  }
  return out;
}

TEST(CronParse, ItemsSelectTheRightValues) {
  struct Case {
    std::string_view minute;
    std::set<int> want;
  };
  const Case cases[] = {
      {"5/15", {5, 20, 35, 50}}, {"*/15", {0, 15, 30, 45}}, {"?/20", {0, 20, 40}},
      {"*-7/20", {0, 20, 40}},   {"10-20/4", {10, 14, 18}}, {"58/1", {58, 59}},
      {"7/99999999999", {7}},    {"1,,3,1", {1, 3}},        {",", {}},
      {"+5-+6", {5, 6}},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(std::string(c.minute) + " * * * *", Zone("UTC"));
    ASSERT_TRUE(s) << c.minute << ": " << s.error().message();
    EXPECT_EQ(Values(s->MinuteBits()), c.want) << c.minute;
  }

  // Names count from 1 for months and from 0, Sunday, for weekdays: FEB-apr is 2 to 4 and Dec is
  // 12, while tue is 2 and THU-Sat is 4 to 6. The mixed case shows that letter case does not
  // matter.
  auto names = ParseCron("0 7 * FEB-apr,Dec tue,THU-Sat", Zone("UTC"));
  ASSERT_TRUE(names);
  EXPECT_EQ(Values(names->MonthBits()), (std::set<int>{2, 3, 4, 12}));
  EXPECT_EQ(Values(names->WeekdayBits()), (std::set<int>{2, 4, 5, 6}));
  // The open end of "5/1" stops at Saturday, 6, and does not wrap round to Sunday, 0.
  EXPECT_EQ(Values(ParseCron("* * * * 5/1", Zone("UTC"))->WeekdayBits()), (std::set<int>{5, 6}));
  // Schedules compare by what they select, so the spelling with names equals the one with numbers.
  EXPECT_EQ(*ParseCron("0 7 * * MON-FRI", Zone("UTC")), *ParseCron("0 7 * * 1-5", Zone("UTC")));
}

TEST(CronParse, StarredFieldsAndTheDayRule) {
  struct Case {
    std::string_view expr;
    bool domStar, dowStar;
  };
  // The star flag follows how a field is written, not which days it selects. A step of 1 keeps it
  // and a step of 2 drops it; one starred item in a list is enough, as in "1,*". "1-31" selects
  // every day of the month and still is not starred.
  const Case cases[] = {
      {"0 7 * * 1", true, false},       {"0 7 ? * 1", true, false},
      {"0 7 */1 * 1", true, false},     {"0 7 */2 * 1", false, false},
      {"0 7 1,* * 1", true, false},     {"0 7 *-3 * 1", true, false},
      {"0 7 1 * *", false, true},       {"0 7 1 * 1-5", false, false},
      {"0 7 1-31 * 0-6", false, false},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.expr, Zone("UTC"));
    ASSERT_TRUE(s) << c.expr;
    EXPECT_EQ(s->DayStarred(), c.domStar) << c.expr;
    EXPECT_EQ(s->WeekdayStarred(), c.dowStar) << c.expr;
  }

  // 2026-06-01 is a Monday, 2026-09-01 a Tuesday.
  const scheduler::WallFields monday5th{0, 7, 8, 6, 1};  // 2026-06-08
  // The values are minute, hour, day of month, month and weekday, so this is 07:00 on 1 September,
  // a Tuesday.
  const scheduler::WallFields tuesday1st{0, 7, 1, 9, 2};
  const scheduler::WallFields sunday{0, 7, 7, 6, 0};
  auto weekdays = *ParseCron("0 7 * * 1-5", Zone("UTC"));
  EXPECT_TRUE(weekdays.Matches(monday5th));
  EXPECT_TRUE(weekdays.Matches(tuesday1st));
  EXPECT_FALSE(weekdays.Matches(sunday));
  // Neither day field is starred, so a match in either is enough: 8 June passes as a Monday and 1
  // September as the first of a month. Sunday 7 June is neither.
  auto firstOrMonday = *ParseCron("0 7 1 * 1", Zone("UTC"));
  EXPECT_TRUE(firstOrMonday.Matches(monday5th));
  EXPECT_TRUE(firstOrMonday.Matches(tuesday1st));
  EXPECT_FALSE(firstOrMonday.Matches(sunday));
  auto firstAndAnyDay = *ParseCron("0 7 1 * */1", Zone("UTC"));
  EXPECT_FALSE(firstAndAnyDay.Matches(monday5th));
  EXPECT_TRUE(firstAndAnyDay.Matches(tuesday1st));
  // A field of commas alone matches nothing, but the other day field still can.
  EXPECT_TRUE(ParseCron("0 7 , * 1", Zone("UTC"))->Matches(monday5th));
  // The starred weekday makes both fields necessary, and the empty day field can never match. In
  // the line before, neither field is starred, so Monday alone is enough.
  EXPECT_FALSE(ParseCron("0 7 , * *", Zone("UTC"))->Matches(monday5th));
}

TEST(CronNext, StrictlyAfterAndInTheExpressionsZone) {
  const auto* berlin = Zone("Europe/Berlin");
  auto daily = *ParseCron("0 7 * * *", berlin);
  const auto seven = Wall("Europe/Berlin", 2026_y / 6 / 1, 7h);
  EXPECT_EQ(daily.Next(seven - 1s), seven);
  // Next must not round its argument first: a millisecond before seven still finds seven, and
  // exactly seven or a millisecond later finds the next day.
  EXPECT_EQ(daily.Next(seven - 1ms), seven);
  EXPECT_EQ(daily.Next(seven), seven + 24h);
  EXPECT_EQ(daily.Next(seven + 1ms), seven + 24h);

  // The prefix's zone wins over the local one.
  auto ny = *ParseCron("TZ=America/New_York 0 7 * * *", berlin);
  EXPECT_EQ(ny.Zone(), Zone("America/New_York"));
  // 07:00 in New York is 11:00 UTC in June. Berlin's seven o'clock is 05:00 UTC, so the activation
  // still falls on the same day.
  EXPECT_EQ(ny.Next(seven), Utc(2026_y / 6 / 1, 11h));

  // +05:45: midnight falls at 18:15 UTC.
  auto ktm = *ParseCron("0 0 * * *", Zone("Asia/Kathmandu"));
  EXPECT_EQ(ktm.Next(Utc(2026_y / 1 / 1, 12h)), Utc(2026_y / 1 / 1, 18h + 15min));

  // Leap days, weekdays over month ends.
  EXPECT_EQ(ParseCron("0 0 29 2 *", Zone("UTC"))->Next(Utc(2025_y / 3 / 1, 0min)),
            Utc(2028_y / 2 / 29, 0min));
  // The start is itself an activation, a Friday at 23:30, and is left out. Both day fields are set
  // without a star, so the 31st counts although it is a Saturday.
  EXPECT_EQ(ParseCron("30 23 31 * 5", Zone("UTC"))->Next(Utc(2026_y / 1 / 30, 23h + 30min)),
            Utc(2026_y / 1 / 31, 23h + 30min));  // the 31st, a Saturday
  // With the day of month starred only Fridays remain, and the search has to cross from January to
  // 6 February.
  EXPECT_EQ(ParseCron("30 23 * * 5", Zone("UTC"))->Next(Utc(2026_y / 1 / 30, 23h + 30min)),
            Utc(2026_y / 2 / 6, 23h + 30min));
}

TEST(CronNext, ImpossibleAndDistantActivations) {
  const auto* utc = Zone("UTC");
  const auto from = Utc(2026_y / 1 / 1, 0min);
  // These are all accepted by the parser and yet have no activation: dates that no month has, or a
  // field of commas alone. In the last one the starred weekday does not help, because 30 February
  // must match as well.
  for (auto expr : {"0 0 30 2 *", "0 0 31 4,6,9,11 *", ", * * * *", "* , * * *", "* * * , *",
                    "* * , * *", "* * * * ,", "0 0 30 2 */1"}) {
    EXPECT_EQ(ParseCron(expr, utc)->Next(from), std::nullopt) << expr;
  }
  // Only the weekday can match when the day of month is impossible and neither is starred.
  EXPECT_EQ(ParseCron("0 0 30 2 1", utc)->Next(from), Utc(2026_y / 2 / 2, 0min));

  // The search ends with the fifth calendar year after the start's year.
  auto leap = *ParseCron("0 0 29 2 *", utc);
  // A start in 2096 is searched to the end of 2101, and 29 February 2096 has already passed.
  EXPECT_EQ(leap.Next(Utc(2096_y / 3 / 1, 0min)), std::nullopt);  // 2100 is no leap year
  // 2104 is exactly the fifth year after 2099, so it is still searched.
  EXPECT_EQ(leap.Next(Utc(2099_y / 1 / 1, 0min)), Utc(2104_y / 2 / 29, 0min));
  auto newYear = *ParseCron("0 0 1 1 *", utc);
  EXPECT_EQ(newYear.Next(Utc(2026_y / 12 / 31, 23h + 59min)), Utc(2027_y / 1 / 1, 0min));

  // At the edges of what a TimePoint can hold nothing overflows.
  auto every = *ParseCron("* * * * *", Zone("Australia/Lord_Howe"));
  // No later instant can be represented, so the answer is nullopt, not a wrapped-around time. The
  // zone's half-hour change and its offset from UTC make the conversion at both ends more
  // demanding than UTC would.
  EXPECT_EQ(every.Next(TimePoint::max()), std::nullopt);
  EXPECT_NE(every.Next(TimePoint::min()), std::nullopt);
  EXPECT_FALSE(every.ActivatesAt(TimePoint::min()));
}

TEST(CronNext, DaylightSavingChanges) {
  const auto* berlin = Zone("Europe/Berlin");
  auto at0230 = *ParseCron("30 2 * * *", berlin);
  // 2026-03-29: 02:00 to 02:59 does not exist; 02:30 rings at 03:00, once.
  const auto spring = Utc(2026_y / 3 / 28, 23h);  // 00:00 local
  // The change comes at 01:00 UTC, when clocks go from 02:00 to 03:00, so this instant reads 03:00
  // +0200.
  const auto afterGap = Utc(2026_y / 3 / 29, 1h);
  EXPECT_EQ(at0230.Next(spring), afterGap);
  // The ring after the gap uses up that day's 02:30. The next one is 02:30 +0200 on the 30th,
  // which is 00:30 UTC.
  EXPECT_EQ(at0230.Next(afterGap), Utc(2026_y / 3 / 30, 30min));
  int due = 0;
  // All 360 minutes are tested one by one, each true adding 1. This counts rings through
  // ActivatesAt without relying on Next, so a second ring within the gap's hour would be noticed.
  for (auto t = spring; t < spring + 6h; t += 1min) due += at0230.ActivatesAt(t);
  EXPECT_EQ(due, 1);
  EXPECT_TRUE(at0230.ActivatesAt(afterGap));
  EXPECT_EQ(at0230.LastIn(spring, spring + 6h), afterGap);
  // The end of the window is not part of it: with the ring itself as the end, nothing is found. A
  // caller can therefore walk backwards by passing each result as the next end.
  EXPECT_EQ(at0230.LastIn(spring, afterGap), std::nullopt);

  // 2026-10-25: 02:30 occurs twice, an hour apart, and is due at the first only.
  const auto autumn = Utc(2026_y / 10 / 24, 22h);  // 00:00 local
  // The first 02:30 is at +0200, so it is 00:30 UTC; the second, at +0100, would be 01:30 UTC.
  const auto first = Utc(2026_y / 10 / 25, 30min);
  EXPECT_EQ(at0230.Next(autumn), first);
  // The next day's 02:30 is at +0100, so 25 hours lie between the two rings, not 24.
  EXPECT_EQ(at0230.Next(first), Utc(2026_y / 10 / 26, 1h + 30min));
  due = 0;
  for (auto t = autumn; t < autumn + 6h; t += 1min) due += at0230.ActivatesAt(t);
  EXPECT_EQ(due, 1);
  EXPECT_EQ(at0230.LastIn(autumn, autumn + 6h), first);

  // Every minute runs through both changes: past the gap at once, and through
  // the repeated hour's second pass in silence.
  auto every = *ParseCron("* * * * *", berlin);
  // 00:59 UTC is 01:59 +0100, and the minute after it reads 03:00 +0200. The sixty skipped minutes
  // give one ring there and no delay.
  EXPECT_EQ(every.Next(Utc(2026_y / 3 / 29, 59min)), Utc(2026_y / 3 / 29, 1h));
  // 00:59 UTC is 02:59 +0200, the last minute of the first pass. The hour from 01:00 UTC repeats
  // 02:00 to 02:59, so the next ring is 03:00 +0100 at 02:00 UTC.
  EXPECT_EQ(every.Next(Utc(2026_y / 10 / 25, 59min)), Utc(2026_y / 10 / 25, 2h));
  // The window ends inside the second pass, so the search goes back over those silent minutes to
  // 02:59 of the first.
  EXPECT_EQ(every.LastIn(autumn, Utc(2026_y / 10 / 25, 1h + 59min)), Utc(2026_y / 10 / 25, 59min));

  // Lord Howe moves by half an hour: 02:00-02:29 is skipped on 2026-10-04 and
  // 01:30-01:59 repeats on 2026-04-05.
  const auto* lordHowe = Zone("Australia/Lord_Howe");
  auto at0215 = *ParseCron("15 2 * * *", lordHowe);
  // The gap ends at 02:30 +1100, which is 15:30 UTC on the day before. A fixed shift of an hour
  // would be wrong here; the ring belongs at the end of the gap, however long it is.
  EXPECT_EQ(at0215.Next(Utc(2026_y / 10 / 3, 12h)), Utc(2026_y / 10 / 3, 15h + 30min));
  auto at0145 = *ParseCron("45 1 * * *", lordHowe);
  const auto lhFirst = Utc(2026_y / 4 / 4, 14h + 45min);  // +11:00
  EXPECT_EQ(at0145.Next(Utc(2026_y / 4 / 4, 12h)), lhFirst);
  // The second pass of 01:45 comes only half an hour after the first, at 15:15 UTC on 4 April. The
  // expected instant has the same clock time but is a day later.
  EXPECT_EQ(at0145.Next(lhFirst), Utc(2026_y / 4 / 5, 15h + 15min));  // the next day, +10:30
  auto at0245 = *ParseCron("45 2 * * *", lordHowe);
  // 02:45 exists on that day, as the gap ends at 02:30, so it rings at its own time of 15:45 UTC
  // and is not moved.
  EXPECT_EQ(at0245.Next(Utc(2026_y / 10 / 3, 12h)), Utc(2026_y / 10 / 3, 15h + 45min));
}

}  // namespace
