/*
 * Checks which message CheckAlarm gives for an alarm and how TidyAlarm rewrites one in place. Each
 * test builds its alarm with MakeAlarm, which fills in a sound path so that a case only has to
 * vary name, time and trigger. CheckAlarm answers nullopt for a pass, otherwise the text of the
 * first check that fails. Cron and size messages are taken from ParseCron and CheckFieldSizes, so
 * these tests tie the wording to its source.
 */
#include "scheduler/alarm_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "base/timezone.hpp"
#include "db/limits.hpp"
#include "scheduler/cron.hpp"

namespace {

db::Alarm MakeAlarm(std::string name, std::string time, std::string trigger) {
  db::Alarm a;
  a.Name = std::move(name);
  a.Time = std::move(time);
  a.Trigger = std::move(trigger);
  a.SoundPath = "default";
  return a;
}

const base::Zone kBerlin{base::FindZone("Europe/Berlin")};

TEST(CheckAlarm, GivesTheFirstFailingCheckInTheFormsOrder) {
  const std::string kTime = "Time must be in HH:MM format (00:00-23:59)";
  struct Case {
    const char* what;
    db::Alarm alarm;
    std::optional<std::string> want;
  } cases[] = {
      {"a one-shot", MakeAlarm("Wake", "07:30", "once"), std::nullopt},
      {"a blank trigger is a one-shot", MakeAlarm("Wake", "23:59", ""), std::nullopt},
      {"blanks around the texts", MakeAlarm(" Wake ", " 00:00 ", " once "), std::nullopt},
      {"a cron alarm's time is not looked at", MakeAlarm("Work", "junk", "30 7 * * 1-5"),
       std::nullopt},
      {"a cron expression with its own zone", MakeAlarm("Work", "", "CRON_TZ=UTC 0 6 * * *"),
       std::nullopt},
      {"the name before everything", MakeAlarm(" \t", "99:99", "bad cron"), "Name is required"},
      {"an hour past the day", MakeAlarm("Wake", "24:00", "once"), kTime},
      {"one digit of hour", MakeAlarm("Wake", "7:30", "once"), kTime},
      {"no time at all", MakeAlarm("Wake", "", ""), kTime},
      {"a wide digit", MakeAlarm("Wake", "0\xef\xbc\x97:30", "once"), kTime},
  };
  for (const auto& c : cases) {
    auto got = scheduler::CheckAlarm(c.alarm, kBerlin);
    EXPECT_EQ(got, c.want) << c.what << ": " << got.value_or("(passes)");
  }
}

TEST(CheckAlarm, CronTextIsThePrefixAndTheParsersOwnMessage) {
  // "Once" is no one-shot: the word is exact, so it is read as cron.
  for (const char* expr :
       {"Once", "61 * * * *", "* * *", "TZ=Nowhere/Atall 0 6 * * *", "a b c d e"}) {
    auto parsed = scheduler::ParseCron(expr, kBerlin);
    // This must be an ASSERT: the next statement reads parsed.error(), which is only valid when
    // the parse failed.
    ASSERT_FALSE(parsed) << expr;
    EXPECT_EQ(scheduler::CheckAlarm(MakeAlarm("Work", "07:30", expr), kBerlin),
              "Invalid cron expression: " + parsed.error().message())
        << expr;
  }
}

TEST(CheckAlarm, SizesComeLastAndInTheStoresWords) {
  db::Alarm a = MakeAlarm(std::string(100000, 'n'), "07:30", "once");
  const auto sizes = db::CheckFieldSizes(a);
  // Without this check the next comparison would also pass if both sides were nullopt, that is, if
  // the name were not too long at all.
  ASSERT_TRUE(sizes);
  EXPECT_EQ(scheduler::CheckAlarm(a, kBerlin), sizes);
  a.Time = "7:30";  // a bad time is told before a long name
  EXPECT_EQ(scheduler::CheckAlarm(a, kBerlin), "Time must be in HH:MM format (00:00-23:59)");
}

TEST(TidyAlarm, TrimsEveryTextAndFillsTheBlankDefaults) {
  db::Alarm a = MakeAlarm("  Wake\t", " 07:30 ", "  ");
  a.Description = " early ";
  a.SoundPath = " \t ";
  scheduler::TidyAlarm(a);
  EXPECT_EQ(a.Name, "Wake");
  EXPECT_EQ(a.Description, "early");
  EXPECT_EQ(a.Time, "07:30");
  EXPECT_EQ(a.Trigger, "once");
  EXPECT_EQ(a.SoundPath, "default");
  // The alarm is tidied a second time with real values: only the outer blanks go, while those
  // between the cron fields stay and no default replaces the text.
  a.SoundPath = " sounds/bell.wav ";
  a.Trigger = " 0 6 * * * ";
  scheduler::TidyAlarm(a);
  EXPECT_EQ(a.SoundPath, "sounds/bell.wav");
  EXPECT_EQ(a.Trigger, "0 6 * * *");
}

}  // namespace
