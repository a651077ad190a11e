/*
 * Checks the wording shown to a user for when an alarm rings next and for which alarms were
 * missed, along with the never-rings answers behind it. Table rows pair alarm settings and an
 * instant with the exact text expected. Instants are built from Berlin wall-clock times and passed
 * in explicitly, so results do not depend on the machine's clock or zone.
 */
#include "scheduler/ring_text.hpp"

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

// The sum is wall-clock time, converted to an instant only at the end. An hour that occurs twice
// in autumn resolves to its first pass, and a time inside the spring gap to the instant the gap
// ends.
TimePoint At(date::year_month_day day, hours h, minutes m, seconds s = 0s, milliseconds ms = 0ms) {
  return date::zoned_time<milliseconds>(
             Berlin(), date::local_time<milliseconds>{date::local_days{day} + h + m + s + ms},
             date::choose::earliest)
      .get_sys_time();
}

// Thursday 31 December 2026, 09:45 in Berlin.
const TimePoint kNow = At(2026_y / 12 / 31, 9h, 45min);

TEST(RingText, NextRingTexts) {
  struct Case {
    const char* time;
    const char* trigger;
    TimePoint now;
    const char* want;
  };
  // Waits are elapsed time cut to two units, with minutes dropped once days appear. From 31
  // December 2026 09:45 to 29 February 2028 00:00 is 424 days, 14 hours and 15 minutes, shown as
  // "424 d 14 h". Thirty seconds left gives "0 min".
  const Case cases[] = {
      {"07:30", "once", kNow, "; next ring Fri 1 Jan 07:30 (in 21 h 45 min)"},
      {"10:30", "once", kNow, "; next ring Thu 31 Dec 10:30 (in 45 min)"},
      {"10:45", "once", kNow, "; next ring Thu 31 Dec 10:45 (in 1 h 0 min)"},
      {"09:46", "once", kNow + 30s, "; next ring Thu 31 Dec 09:46 (in 0 min)"},
      {"09:45", "once", kNow, "; next ring Fri 1 Jan 09:45 (in 1 d 0 h)"},  // strictly after now
      {"09:45", "once", kNow - 1ms, "; next ring Thu 31 Dec 09:45 (in 0 min)"},
      {"", "30 7 * * 1-5", kNow, "; next ring Fri 1 Jan 07:30 (in 21 h 45 min)"},
      {"", "0 13 * * 1", kNow, "; next ring Mon 4 Jan 13:00 (in 4 d 3 h)"},
      {"", "TZ=America/New_York 0 9 * * *", kNow, "; next ring Thu 31 Dec 15:00 (in 5 h 15 min)"},
      {"", "0 0 29 2 *", kNow, "; next ring Tue 29 Feb 00:00 (in 424 d 14 h)"},
      {"", "* * * * *", kNow + 59s + 999ms, "; next ring Thu 31 Dec 09:46 (in 0 min)"},
      // 02:30 does not occur on 28 March 2027: it rings when the gap ends.
      {"02:30", "once", At(2027_y / 3 / 28, 1h, 0min),
       "; next ring Sun 28 Mar 03:00 (in 1 h 0 min)"},
      {"02:30", "once", At(2027_y / 3 / 28, 3h, 0min),
       "; next ring Mon 29 Mar 02:30 (in 23 h 30 min)"},
      {"7:30", "once", kNow, "; it never rings"},
      {"24:00", "once", kNow, "; it never rings"},
      {"07:30", "Once", kNow, "; it never rings"},
      {"07:30", "", kNow, "; it never rings"},
      {"", "every morning", kNow, "; it never rings"},
      {"", "0 0 30 2 *", kNow, "; it never rings"},
      {"", "0 0 31 4,6,9,11 *", kNow, "; it never rings"},
      {"", "0 0 , * *", kNow, "; it never rings"},
  };
  for (const auto& c : cases) {
    const auto alarm = MakeAlarm(1, c.time, c.trigger);
    EXPECT_EQ(scheduler::NextRingSuffix(alarm, c.now, Berlin()), c.want)
        << "'" << c.time << "' '" << c.trigger << "'";
    // Ties both functions to one table: the answer must be true exactly for the rows whose text
    // says so.
    EXPECT_EQ(scheduler::NeverRings(alarm, c.now, Berlin()),
              std::string_view(c.want) == "; it never rings");
  }
}

TEST(RingText, TheMemoAnswersLikeTheRule) {
  scheduler::NeverRingsMemo memo(Berlin());
  const auto once = MakeAlarm(1, "07:30", "once");
  const auto lookalike = MakeAlarm(2, "", "o07:30");  // a refused trigger
  const auto sloppy = MakeAlarm(3, "7:30", "once");
  // The second round repeats the same questions, so an answer kept from the first must not differ
  // or be mixed up between alarms.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(memo(once, kNow));
    EXPECT_TRUE(memo(lookalike, kNow));
    EXPECT_TRUE(memo(sloppy, kNow));
  }
}

// A leap day across a century year that is not a leap year: 2096, then 2104.
TEST(RingText, TheHorizonReachesTheLeapDayAfterACentury) {
  const auto alarm = MakeAlarm(1, "", "0 0 29 2 *");
  // Starting the day after one leap day gives an eight-year wait, since 2100 has none.
  const TimePoint now = date::sys_days{2096_y / 3 / 1};
  auto next = scheduler::NextRing(alarm, now, base::FindZone("UTC"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, date::sys_days{2104_y / 2 / 29});
}

TEST(RingText, MissedTexts) {
  // Identifier, time and trigger are the same for all entries, as the expected texts draw only on
  // name and due instant.
  auto missed = [](std::vector<std::pair<const char*, TimePoint>> list) {
    std::vector<scheduler::MissedAlarm> out;
    for (auto& [name, due] : list) {
      auto a = MakeAlarm(1, "", "");
      a.Name = name;
      out.push_back({a, due});
    }
    return out;
  };
  // The same Berlin day as kNow, so these entries show a bare time. The calendar day decides, not
  // the hours elapsed: 23:59 the evening before is under ten hours back yet gets its date.
  const auto day = 2026_y / 12 / 31;
  struct Case {
    std::vector<scheduler::MissedAlarm> missed;
    const char* want;
  };
  const Case cases[] = {
      {missed({{"Wake", At(day, 7h, 30min)}}), "Missed 'Wake' at 07:30"},
      {missed({{"A", At(day, 7h, 30min)}, {"B", At(day, 7h, 45min)}, {"C", At(day, 8h, 0min)}}),
       "Missed 3 alarms: 'A' at 07:30, 'B' at 07:45, 'C' at 08:00"},
      {missed({{"Gym", At(2026_y / 12 / 29, 7h, 30min)}, {"Wake", At(day, 0h, 5min)}}),
       "Missed 2 alarms: 'Gym' at Tue 29 Dec 07:30, 'Wake' at 00:05"},
      {missed({{"Late", At(2026_y / 12 / 30, 23h, 59min)}}), "Missed 'Late' at Wed 30 Dec 23:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduler::MissedText(c.missed, kNow, Berlin()), c.want);
  }
}

}  // namespace
