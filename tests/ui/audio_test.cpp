// The audio check's warnings on the status line, the warning after an alarm save,
// and the desktop notification of a firing with its two actions.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "model_fixture.hpp"
#include "player/fake_bin.hpp"

namespace uitest {
namespace {

using K = ui::Cmd::Kind;
using Strings = std::vector<std::string>;
using lumo_test::Eventually;
using lumo_test::FakeBin;
using lumo_test::ProcessGone;

constexpr char kMuted[] = "Warning: the audio output is muted";

class UiAudioTest : public ModelTest {
 protected:
  // Runs the last worker command handed out (the check or the notification's
  // wait) and delivers its message.
  void RunLastWork() {
    ASSERT_FALSE(work.empty());
    ui::Cmd c = work.back();
    work.pop_back();
    Send(c.work()());
  }
};

TEST_F(UiAudioTest, TheStartCheckSpeaksOnlyIntoAnEmptyStatusLine) {
  struct Case {
    const char* name;
    std::optional<std::string> warning;
    std::string statusBefore;  // what the status line shows when the answer arrives
    std::string want;
  };
  const std::vector<Case> cases = {
      {"warning", kMuted, "", kMuted},
      {"all well", std::nullopt, "", ""},
      {"a newer message stays", kMuted, "Alarm created", "Alarm created"},
  };
  for (const Case& c : cases) {
    preflightAnswer = c.warning;
    Make();
    work.clear();
    Schedule(m->Init());
    Say(c.statusBefore);
    RunLastWork();
    EXPECT_EQ(m->State().statusMsg, c.want) << c.name;
  }
}

TEST_F(UiAudioTest, ASettingsSaveChecksAgainWithTheNewDefaultSound) {
  preflightAnswer = "Warning: sound file not found: /x.wav; alarms ring the terminal bell";
  Make();
  Schedule(m->Init());
  ui::Cmd startCheck = work.back();  // answered late, below
  work.clear();
  Say("");
  Key("c");
  Key("tab");
  Key("tab");
  Key("ctrl+u");
  for (char ch : std::string("/x.wav")) Key(std::string(1, ch));
  Key("enter");
  ASSERT_EQ(m->State().mode, ui::modeList);
  EXPECT_EQ(m->State().statusMsg, "Settings saved");
  ASSERT_EQ(work.size(), 1u);
  RunLastWork();
  EXPECT_EQ(preflightAsked.back(), "/x.wav");
  EXPECT_EQ(m->State().statusMsg,
            "Settings saved; Warning: sound file not found: /x.wav; alarms ring the terminal bell");
  // The start-up check's answer, older than the save's, changes nothing.
  Say("");
  Send(startCheck.work()());
  EXPECT_EQ(m->State().statusMsg, "");
  // Nothing to warn about: the save's status stays as it is.
  preflightAnswer.reset();
  Key("c");
  Key("enter");
  RunLastWork();
  EXPECT_EQ(m->State().statusMsg, "Settings saved");
}

TEST_F(UiAudioTest, NoNotificationWithoutTheDesktop) {
  FakeBin bin;
  bin.AddLogging("notify-send");
  Make();
  Fire(MakeAlarm("Wake", "07:00"));
  for (const auto& w : work) EXPECT_EQ(w.kind(), K::Work);
  EXPECT_EQ(work.size(), 1u);  // only the next listener
  Send(ui::alarmsMissedMsg{{scheduler::MissedAlarm{MakeAlarm("Wake", "06:30"), At(6, 30)}}});
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(bin.LogLines().empty());
}

TEST_F(UiAudioTest, TheNotificationsActionsActAsTheKeys) {
  settings.stored.SnoozeMinutes = 5;
  struct Case {
    const char* prints;
    std::string status;  // the status line after the answer
    bool firing;
  };
  const std::vector<Case> cases = {
      {"snooze", "Snoozed 'Wake\x1b up' for 5 minutes", false},  // made printable on screen
      {"dismiss", "Alarm 'Wake\x1b up' dismissed", false},
      {"closed", "", true},  // closed without an action: the alarm fires on
  };
  for (const Case& c : cases) {
    FakeBin bin;
    bin.AddLogging("notify-send", std::string("echo ") + c.prints);
    notificationsAvailable = true;
    Make();
    work.clear();
    db::Alarm a = MakeAlarm("Wake\x1b up", "07:00");
    a.Description = "line\nbreak";
    Fire(a);
    ASSERT_TRUE(Eventually([&] { return !bin.LogLines().empty(); }));
    // The texts arrive printable, each as one argument.
    EXPECT_EQ(bin.LogLines()[0].substr(bin.LogLines()[0].find('[')),
              "[--app-name=lumo] [--urgency=critical] [--action=snooze=Snooze] "
              "[--action=dismiss=Dismiss] [ALARM: Wake\xEF\xBF\xBD up] [line\xEF\xBF\xBD"
              "break]");
    Say("");
    timers.clear();
    RunLastWork();
    EXPECT_EQ(m->State().statusMsg, c.status) << c.prints;
    EXPECT_EQ(m->State().firingAlarm.has_value(), c.firing) << c.prints;
    // A snooze arms its wait, exactly as the key does.
    EXPECT_EQ(timers.size(), std::string(c.prints) == "snooze" ? 1u : 0u) << c.prints;
  }
}

TEST_F(UiAudioTest, TheNotificationEndsWhenTheFiringEndsOtherwise) {
  FakeBin bin;
  // A notification nobody clicks: it waits, with a child of its own.
  bin.AddLogging("notify-send", "sleep 1000 & wait");
  notificationsAvailable = true;
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"dismiss key", [&] { Key("enter"); }},
      {"snooze key", [&] { Key("s"); }},
      {"replaced", [&] { Fire(MakeAlarm("Other", "07:00")); }},
      {"auto-dismiss", [&] { RunUntil(WallNow() + std::chrono::hours(2)); }},
      {"way out", [&] { m->endForExit(); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(bin.Log());
    Make();
    work.clear();
    timers.clear();
    Fire(MakeAlarm("Wake", "07:00"));
    ui::Cmd wait = work.back();
    ASSERT_TRUE(Eventually([&] { return !bin.LoggedPids().empty(); })) << c.name;
    const pid_t pid = bin.LoggedPids()[0];
    // The wait runs on a worker, as in the loop; it reaps the program.
    std::optional<ui::Msg> answer;
    std::thread worker([&] { answer = wait.work()(); });
    c.end();
    worker.join();
    EXPECT_TRUE(ProcessGone(pid)) << c.name;
    // Its answer comes late and does nothing.
    const std::string status = m->State().statusMsg;
    const bool firing = m->State().firingAlarm.has_value();
    Send(*answer);
    EXPECT_EQ(m->State().statusMsg, status) << c.name;
    EXPECT_EQ(m->State().firingAlarm.has_value(), firing) << c.name;
    if (m->State().firingAlarm) {
      // The replacing firing has a notification of its own; end it.
      m->endForExit();
    }
  }
}

TEST_F(UiAudioTest, AMissedAlarmIsNotifiedWithoutActions) {
  notificationsAvailable = true;
  Make();
  Send(ui::alarmsMissedMsg{{scheduler::MissedAlarm{MakeAlarm("Tea\ttime", "06:30"), At(6, 30)}}});
  EXPECT_EQ(spawned, (std::vector<Strings>{{"notify-send", "--app-name=lumo", "Missed alarm",
                                            "'Tea\xEF\xBF\xBDtime' at 06:30"}}));
}

TEST_F(UiAudioTest, MissedAlarmsReportedByTheSchedulerAreNotified) {
  notificationsAvailable = true;
  Make();
  scheduler::MissedAlarm a{MakeAlarm("Wake", "06:30"), At(6, 30)};
  scheduler::MissedAlarm b{MakeAlarm("Tea", "06:45"), At(6, 45)};
  Send(ui::alarmsMissedMsg{{a, b}});
  EXPECT_EQ(spawned, (std::vector<Strings>{
                         {"notify-send", "--app-name=lumo", "Missed alarm", "'Wake' at 06:30"},
                         {"notify-send", "--app-name=lumo", "Missed alarm", "'Tea' at 06:45"}}));
}

}  // namespace
}  // namespace uitest
