/*
 * Drives the interface's model through ringing, snoozing, dismissing and timing out, with a wall
 * clock that the tests move by hand. A test adjusts settings.stored, calls Make() to build the
 * model, starts an alarm with Fire(), and then presses keys or runs the clock on so that pending
 * waits deliver their messages. Results are read from three places: the model's State(), the
 * commands collected in spawned, and the calls recorded by the fake player. The final test uses
 * the real system environment instead and runs an actual shell script.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model_fixture.hpp"

namespace uitest {
namespace {

using K = ui::Cmd::Kind;
using Strings = std::vector<std::string>;

class UiFiringTest : public ModelTest {
 protected:
  // The times in the tests follow from these values: a snooze rings again after 5 minutes and a
  // firing ends itself after 10. They are set before Make(), and tests that need others change
  // them before calling it.
  void SetUp() override {
    settings.stored.CallbackScript = "hook";
    settings.stored.SnoozeMinutes = 5;
    settings.stored.TimeoutMinutes = 10;
  }
};

TEST_F(UiFiringTest, SnoozeRefiresWithTheCountAndDismissResetsIt) {
  Make();
  const db::Alarm wake = MakeAlarm("Wake up; now", "07:00");
  Fire(wake);
  EXPECT_TRUE(m->State().firingBlink);

  // Ten seconds pass before the key, which shows that the snooze counts from the key press and not
  // from the alarm's time: 07:00:10 plus 5 minutes is 07:05:10.
  SetWall(At(7, 0, 10));
  Key("s");
  EXPECT_FALSE(m->State().firingAlarm);
  EXPECT_EQ(m->State().statusMsg, "Snoozed 'Wake up; now' for 5 minutes");
  EXPECT_EQ(m->State().snoozeUntil, At(7, 5, 10));
  EXPECT_EQ(m->State().snoozeName, "Wake up; now");
  // Snoozing does not raise the count; the next firing does, so it is still 0 here and 1 after
  // 07:05:10.
  EXPECT_EQ(m->State().snoozeCount, 0);

  // One second early nothing may ring; at the exact second it must.
  RunUntil(At(7, 5, 9));
  EXPECT_FALSE(m->State().firingAlarm);
  RunUntil(At(7, 5, 10));
  ASSERT_TRUE(m->State().firingAlarm);
  EXPECT_EQ(*m->State().firingAlarm, wake);
  EXPECT_EQ(m->State().snoozeCount, 1);
  // Once the alarm rings again no snooze is pending, so its time and name are cleared while the
  // count stays.
  EXPECT_EQ(m->State().snoozeUntil, Wall{});
  EXPECT_EQ(m->State().snoozeName, "");

  // The second snooze is pressed at 07:06:00, hence due at 07:11:00.
  RunUntil(At(7, 6, 0));
  Key("s");
  RunUntil(At(7, 11, 0));
  ASSERT_TRUE(m->State().firingAlarm);
  EXPECT_EQ(m->State().snoozeCount, 2);

  Key("enter");
  EXPECT_FALSE(m->State().firingAlarm);
  EXPECT_EQ(m->State().snoozeCount, 0);
  EXPECT_EQ(m->State().statusMsg, "Alarm 'Wake up; now' dismissed");

  // Every event reaches the script with the name as one argument.
  const Strings start{"hook", "start", "Wake up; now"};
  const Strings snooze{"hook", "snooze", "Wake up; now"};
  EXPECT_EQ(spawned,
            (std::vector<Strings>{
                start, snooze, start, snooze, start, {"hook", "dismiss", "Wake up; now"}}));
  EXPECT_EQ(player.calls,
            (Strings{"play default", "stop", "play default", "stop", "play default", "stop"}));
  // The old auto-dismiss waits come due later and change nothing.
  RunUntil(At(8, 0, 0));
  // The firings began at 07:00:00, 07:05:10 and 07:11:00, so the last of their ten-minute waits
  // ends at 07:21:00, well before 08:00.
  EXPECT_EQ(m->State().statusMsg, "Alarm 'Wake up; now' dismissed");
  EXPECT_EQ(spawned.size(), 6u);
}

TEST_F(UiFiringTest, AutoDismissEndsOnlyTheFiringThatLastedLongEnough) {
  Make();
  Fire(MakeAlarm("Wake", "07:00"));  // first auto-dismiss due 07:10
  RunUntil(At(7, 2));
  Key("s");  // re-fires 07:07, whose auto-dismiss is due 07:17
  RunUntil(At(7, 7));
  ASSERT_TRUE(m->State().firingAlarm);
  // The second firing is only three minutes old here, so a timeout message must be matched to the
  // firing it was set for, not to whatever rings when it arrives.
  RunUntil(At(7, 10));  // the first firing's message
  ASSERT_TRUE(m->State().firingAlarm);
  EXPECT_EQ(m->State().statusMsg, "Snoozed 'Wake' for 5 minutes");
  RunUntil(At(7, 16, 59));
  ASSERT_TRUE(m->State().firingAlarm);
  RunUntil(At(7, 17));
  EXPECT_FALSE(m->State().firingAlarm);
  EXPECT_EQ(m->State().statusMsg, "Alarm auto-dismissed after 10 minutes");
  // The re-fire had raised the count to 1; a timeout resets it as a dismissal does, but reports
  // "timeout" to the script.
  EXPECT_EQ(m->State().snoozeCount, 0);
  EXPECT_EQ(player.calls.back(), "stop");
  EXPECT_EQ(Events(), (Strings{"start", "snooze", "start", "timeout"}));
  EXPECT_EQ(spawned.back(), (Strings{"hook", "timeout", "Wake"}));
}

TEST_F(UiFiringTest, AutoDismissMessageIsIgnoredWhenNothingFires) {
  Make();
  Say("kept");
  // Sent while nothing rings. Had it been acted on, a "timeout" event would stand ahead of "start"
  // in the list checked at the end.
  Send(ui::autoTimeoutMsg{});
  Fire(MakeAlarm("Wake", "07:00"));
  Key("d");
  // The dismissed firing's own wait ends at 07:10 and must not replace the dismissal's status.
  RunUntil(At(7, 30));
  EXPECT_EQ(m->State().statusMsg, "Alarm 'Wake' dismissed");
  EXPECT_EQ(Events(), (Strings{"start", "dismiss"}));
}

TEST_F(UiFiringTest, ASecondAlarmReplacesTheFirst) {
  Make();
  Fire(MakeAlarm("First", "07:00", "once", "/sounds/one.wav"));
  RunUntil(At(7, 1));
  Fire(MakeAlarm("Second", "07:01", "once", "/sounds/two.wav"));
  ASSERT_TRUE(m->State().firingAlarm);
  EXPECT_EQ(m->State().firingAlarm->Name, "Second");
  EXPECT_TRUE(m->State().firingBlink);
  // The player's start replaces the old sound by itself; "First" gets no event.
  EXPECT_EQ(player.calls, (Strings{"play /sounds/one.wav", "play /sounds/two.wav"}));
  EXPECT_EQ(spawned,
            (std::vector<Strings>{{"hook", "start", "First"}, {"hook", "start", "Second"}}));
  // "Second" has rung for nine minutes when the wait of "First" ends; its own ends at 07:11.
  RunUntil(At(7, 10));  // the first firing's wait
  ASSERT_TRUE(m->State().firingAlarm);
  RunUntil(At(7, 11));
  EXPECT_FALSE(m->State().firingAlarm);
  EXPECT_EQ(spawned.back(), (Strings{"hook", "timeout", "Second"}));
}

// The pending snooze belongs to A, so ending B must neither cancel it nor clear its name and time.
TEST_F(UiFiringTest, DismissLeavesAnotherAlarmsPendingSnooze) {
  Make();
  Fire(MakeAlarm("A", "07:00"));
  Key("s");
  Fire(MakeAlarm("B", "07:00"));
  Key("enter");
  EXPECT_EQ(m->State().snoozeName, "A");
  EXPECT_EQ(m->State().snoozeUntil, At(7, 5));
  EXPECT_EQ(m->State().statusMsg, "Alarm 'B' dismissed");
  RunUntil(At(7, 5));
  ASSERT_TRUE(m->State().firingAlarm);
  EXPECT_EQ(m->State().firingAlarm->Name, "A");
}

TEST_F(UiFiringTest, ASnoozedAlarmFiresAgainAsItWasWhenSnoozed) {
  db::Alarm stored = MakeAlarm("Wake", "07:00");
  stored.ID = store.Add(stored);
  Make();
  Refresh();
  Fire(stored);
  Key("s");
  // With the store emptied and the model told to reload, the alarm that rings at 07:05 can only
  // come from what the snooze kept.
  store.Edit([](auto& list) { list.clear(); });  // deleted meanwhile
  Send(ui::AlarmsChangedMsg{});
  // Drops the calls made by the reloads so far, so that the last check sees only what the re-fire
  // does.
  store.ClearCalls();
  RunUntil(At(7, 5));
  ASSERT_TRUE(m->State().firingAlarm);
  EXPECT_EQ(*m->State().firingAlarm, stored);
  EXPECT_TRUE(store.Calls().empty());  // a re-fire does not reload the list
}

TEST_F(UiFiringTest, SoundPathAndCrescendoComeFromTheAlarmAndTheSettings) {
  struct Case {
    const char* own;
    const char* defaultSound;
    const char* played;
  };
  // Only the exact text "default", or no text, gives way to the sound in the settings. Any other
  // spelling, such as "Default" or one with a leading space, reaches the player as it stands.
  const Case cases[] = {
      {"default", "/usr/share/custom.ogg", "/usr/share/custom.ogg"},
      {"", "/usr/share/custom.ogg", "/usr/share/custom.ogg"},
      {"default", "default", "default"},
      {"", "", ""},
      {"/home/me/ring.wav", "/usr/share/custom.ogg", "/home/me/ring.wav"},
      {"Default", "/usr/share/custom.ogg", "Default"},
      {" default", "/usr/share/custom.ogg", " default"},
  };
  settings.stored.CrescendoEnabled = true;
  settings.stored.CrescendoStartPct = 15;
  // An end above 100 is passed to the player as set; the model does not clamp it.
  settings.stored.CrescendoEndPct = 120;
  settings.stored.CrescendoDurationS = 45;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.own + "' with '" + c.defaultSound + "'");
    settings.stored.DefaultSound = c.defaultSound;
    Make();
    // The player outlives each model, so the last case's "play" must go before this one is
    // checked.
    player.calls.clear();
    Fire(MakeAlarm("A", "07:00", "once", c.own));
    EXPECT_EQ(player.calls, (Strings{std::string("play ") + c.played}));
    EXPECT_TRUE(player.lastConfig.Enabled);
    EXPECT_EQ(player.lastConfig.StartPct, 15);
    EXPECT_EQ(player.lastConfig.EndPct, 120);
    EXPECT_EQ(player.lastConfig.DurationS, 45);
  }
}

TEST_F(UiFiringTest, FiringLeavesModeStatusAndSnoozeFieldsAlone) {
  Make();
  // Other, snoozed twice and waiting, with the settings form open.
  const db::Alarm other = MakeAlarm("Other", "06:00");
  Fire(other);
  Key("s");
  // The message is sent by hand, so the clock stands still; each one rings the alarm again and
  // raises the count, to 2 after both.
  Send(ui::snoozeFireMsg{other});
  Key("s");
  Send(ui::snoozeFireMsg{other});
  Key("s");
  Key("c");
  Say("Alarm created");
  const auto until = m->State().snoozeUntil;
  // Guards the checks below: with a zero count and no pending time, "unchanged" would hold even if
  // firing cleared these fields.
  ASSERT_EQ(m->State().snoozeCount, 2);
  ASSERT_NE(until, ui::Model::WallTime{});
  Fire(MakeAlarm("A", "07:00"));
  EXPECT_EQ(m->State().statusMsg, "Alarm created");
  EXPECT_EQ(m->State().snoozeCount, 2);
  EXPECT_EQ(m->State().snoozeName, "Other");
  EXPECT_EQ(m->State().snoozeUntil, until);
  EXPECT_EQ(m->State().mode, ui::modeConfig);
}

// Takes two alarms through start, snooze, re-fire, dismissal and timeout, so each kind of event
// passes without a process being started.
TEST_F(UiFiringTest, NoScriptMeansNoProcess) {
  settings.stored.CallbackScript = "";
  Make();
  Fire(MakeAlarm("A", "07:00"));
  Key("s");
  RunUntil(At(7, 5));
  Key("d");
  Fire(MakeAlarm("B", "07:00"));
  RunUntil(At(8, 0));
  EXPECT_EQ(m->State().statusMsg, "Alarm auto-dismissed after 10 minutes");
  EXPECT_TRUE(spawned.empty());
}

TEST_F(UiFiringTest, ZeroNegativeAndHugeMinutesNeitherSpinNorOverflow) {
  struct Case {
    int64_t minutes;
    std::chrono::milliseconds wait;
  };
  // Zero and negative minutes must give a wait of 0 ms. INT64_MAX minutes times 60,000 does not
  // fit 64 bits in milliseconds, so for it only a wait that is not negative is required.
  for (const Case c : {Case{0, 0ms}, Case{-5, 0ms}, Case{INT64_MIN, 0ms}, Case{INT64_MAX, 0ms}}) {
    SCOPED_TRACE(c.minutes);
    settings.stored.SnoozeMinutes = c.minutes;
    settings.stored.TimeoutMinutes = c.minutes;
    Make();
    timers.clear();
    Fire(MakeAlarm("A", "07:00"));
    ASSERT_EQ(timers.size(), 1u);  // one wait per firing, never more
    if (c.minutes != INT64_MAX) {
      EXPECT_EQ(timers[0].cmd.interval(), c.wait);
    }
    EXPECT_GE(timers[0].cmd.interval(), 0ms);
    Key("s");
    // The status shows the setting as stored, even when the wait itself was limited.
    EXPECT_EQ(m->State().statusMsg, "Snoozed 'A' for " + std::to_string(c.minutes) + " minutes");
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_GE(timers[1].cmd.interval(), 0ms);
  }
  // A zero timeout ends the firing at its first message.
  settings.stored.TimeoutMinutes = 0;
  settings.stored.SnoozeMinutes = 0;
  Make();
  timers.clear();
  Fire(MakeAlarm("A", "07:00"));
  // Runs what is due at the present moment without moving the clock on, which is enough for a wait
  // of 0 ms.
  RunUntil(WallNow());
  EXPECT_FALSE(m->State().firingAlarm);
  EXPECT_EQ(m->State().statusMsg, "Alarm auto-dismissed after 0 minutes");
}

// The real environment starts the script directly: the name arrives as one
// argument, with no shell in between to split or interpret it.
TEST(UiSystemEnvironment, RunsTheScriptWithEventAndNameAsTwoArguments) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("lumo-hook-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "hook.sh";
  const fs::path out = dir / "out";
  {
    // The inner block closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(script);
    // The script writes to a temporary name and then renames it, so the loop below cannot read a
    // half-written line. "$#" leaves out the script itself, hence the expected 2.
    f << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" > \"$0.tmp\" && mv \"$0.tmp\" \""
      << out.string() << "\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  ui::Environment env = ui::Environment::System();
  env.runDetached({script.string(), "start", "Wake up; now $(id) `id` *"});
  std::string line;
  // The script runs detached, with nothing to wait on, so the output file is polled every 20 ms
  // for up to 10 seconds. If it never appears, line stays empty and the comparison fails.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    std::ifstream f(out);
    if (f && std::getline(f, line)) break;
  }
  EXPECT_EQ(line, "2|start|Wake up; now $(id) `id` *");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace uitest
