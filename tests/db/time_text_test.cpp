/*
 * Checks how stored times are turned into text and read back. The two writing tests pass a time
 * point and a zone to the formatter, compare the exact text, then parse that text and expect the
 * same instant, so writer and reader must agree. The other two tests exercise the parser alone, on
 * forms it must accept and on near misses it must refuse.
 */
#include "db/time_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace date::literals;
using date::sys_days;
using db::FormatStoredTime;
using db::ParseStoredTime;
using db::TimePoint;

const TimePoint kWinter = sys_days(2024_y / 1 / 15) + 9h + 30min;  // 09:30:00 UTC
// The same UTC clock time in daylight saving: Berlin shows 11:30 +0200 here, but 10:30 +0100 for
// the winter value.
const TimePoint kSummer = sys_days(2024_y / 7 / 15) + 9h + 30min;

TEST(TimeText, WritesLocalTimeOffsetAndAbbreviation) {
  struct Case {
    TimePoint t;
    const char* zone;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped, and a zero fraction leaves no point. The 1969 case
  // lies 750 ms before the epoch, so its second must be rounded down: -1 s plus .25, not 0 s with
  // a negative fraction.
  const Case cases[] = {
      {kWinter, "Europe/Berlin", "2024-01-15 10:30:00 +0100 CET"},
      {kSummer, "Europe/Berlin", "2024-07-15 11:30:00 +0200 CEST"},
      {kWinter + 500ms, "Europe/Istanbul", "2024-01-15 12:30:00.5 +0300 +03"},
      {kWinter + 123ns, "Asia/Kathmandu", "2024-01-15 15:15:00.000000123 +0545 +0545"},
      {kWinter + 987654321ns, "America/New_York", "2024-01-15 04:30:00.987654321 -0500 EST"},
      {kSummer, "America/St_Johns", "2024-07-15 07:00:00 -0230 NDT"},
      {kWinter, "UTC", "2024-01-15 09:30:00 +0000 UTC"},
      {sys_days(1969_y / 12 / 31) + 23h + 59min + 59s + 250ms, "UTC",
       "1969-12-31 23:59:59.25 +0000 UTC"},
  };
  for (const auto& c : cases) {
    std::string text = FormatStoredTime(c.t, date::locate_zone(c.zone));
    EXPECT_EQ(text, c.want) << c.zone;
    // An empty result is unequal to a time point, so refused text fails here too.
    EXPECT_EQ(ParseStoredTime(text), c.t) << text;
  }
  // A null zone writes UTC.
  EXPECT_EQ(FormatStoredTime(kWinter, nullptr), "2024-01-15 09:30:00 +0000 UTC");
}

// A zone from a POSIX rule names itself; a name the readers would not take
// is written as the offset, so that the row stays readable.
TEST(TimeText, RuleZonesWriteReadableNames) {
  struct Case {
    const char* rule;
    TimePoint t;
    const char* want;
  };
  // POSIX rules count offsets westwards, so -3:30 means ahead of UTC and 09:30 becomes 13:00. The
  // blank in "a b" would split the name in two.
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", kWinter, "2024-01-15 04:30:00 -0500 EST"},
      {"EST5EDT,M3.2.0,M11.1.0", kSummer, "2024-07-15 05:30:00 -0400 EDT"},
      {"<+0330>-3:30", kWinter, "2024-01-15 13:00:00 +0330 +0330"},
      {"<a b>-1", kWinter, "2024-01-15 10:30:00 +0100 +0100"},
  };
  for (const auto& c : cases) {
    const base::Zone zone = base::Zone::FromRule(c.rule);
    ASSERT_TRUE(zone) << c.rule;
    std::string text = FormatStoredTime(c.t, zone);
    EXPECT_EQ(text, c.want) << c.rule;
    EXPECT_EQ(ParseStoredTime(text), c.t) << text;
  }
}

TEST(TimeText, ReadsEveryAcceptedForm) {
  const TimePoint at = kWinter;
  struct Case {
    const char* text;
    TimePoint want;
  };
  // The offset is subtracted to reach UTC: 04:00:00.5-05:30 gives 09:30:00.5. A date alone means
  // midnight.
  const Case cases[] = {
      // The program's own form, with or without a monotonic-clock tail.
      {"2024-01-15 10:30:00 +0100 CET", at},
      {"2024-01-15 10:30:00.25 +0100 CET", at + 250ms},
      {"2024-01-15 10:30:00.123456789 +0100 CET", at + 123456789ns},
      {"2024-01-15 12:30:00 +0300 +03", at},
      {"2024-01-15 15:15:00 +0545 +0545", at},
      {"2024-01-15 04:30:00 -0500 EST", at},
      {"2024-01-15 10:30:00 +0100 CET m=+3.000000001", at},
      {"2024-01-15 10:30:00 +0100 CET m=-0.5", at},
      {"  2024-01-15 10:30:00 +0100 CET \n", at},
      {"2024-01-15 10:30:00 +0100 XYZ", at},  // the offset decides, not the name
      // Offsets as ±hh:mm, with a blank or a T.
      {"2024-01-15 10:30:00+01:00", at},
      {"2024-01-15T10:30:00+01:00", at},
      {"2024-01-15T04:00:00.5-05:30", at + 500ms},
      {"2024-01-15T10:30:00+01:00Z", at},
      // No offset: UTC.
      {"2024-01-15 09:30:00", at},
      {"2024-01-15T09:30:00", at},
      {"2024-01-15T09:30:00Z", at},
      {"2024-01-15 09:30:00.000000001", at + 1ns},
      {"2024-01-15 09:30", at},
      {"2024-01-15T09:30Z", at},
      {"2024-01-15", sys_days(2024_y / 1 / 15)},
      {"2024-01-15Z", sys_days(2024_y / 1 / 15)},
      {"2024-02-29", sys_days(2024_y / 2 / 29)},
  };
  for (const auto& c : cases) {
    auto got = ParseStoredTime(c.text);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TimeText, RefusesWhatFitsNoForm) {
  // Many entries are one step from an accepted form: a +0100 offset needs a name after it, +01:00
  // takes no blank before it and needs seconds, and a fraction has one to nine digits.
  const char* bad[] = {
      "",
      "   ",
      "yesterday",
      "2024-1-15",
      "2024-13-01",
      "2023-02-29",
      "2024-01-32",
      "2024-01-15 24:00:00",
      "2024-01-15 10:60",
      "2024-01-15 10:30:61",
      "2024-01-15 10:30:00.",
      "2024-01-15 10:30:00.1234567890",
      "2024-01-15 10:30:00 +0100",
      "2024-01-15 10:30:00 +0100 CET extra",
      "2024-01-15 10:30:00 +01 CET",
      "2024-01-15 10:30:00 0100 CET",
      "2024-01-15 10:30:00+0100",
      "2024-01-15 10:30:00 +01:00",
      "2024-01-15 10:30+01:00",
      "2024-01-15 9:30:00",
      "2024-01-15  09:30:00",
      "2024-01-15 09:30:00ZZ",
      "m=2024-01-15 09:30:00",
      "2024-01-15 10:30:00 +0100 CET\x01",
      "0001-01-01",  // outside what the clock can hold
      "9999-12-31 23:59:59",
  };
  // The quotes make empty and blank entries visible in a failure message.
  for (const char* text : bad) EXPECT_FALSE(ParseStoredTime(text)) << '"' << text << '"';
}

}  // namespace
