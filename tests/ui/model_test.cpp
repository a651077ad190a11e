#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "style/style.hpp"
#include "ui/config.hpp"
#include "ui/theme.hpp"

namespace uitest {
namespace {

using K = ui::Cmd::Kind;

class UiModelTest : public ModelTest {
 protected:
  std::vector<K> Kinds(const ui::Cmd& c) const {
    std::vector<K> out;
    for (const auto& member : c.members()) out.push_back(member.kind());
    return out;
  }
};

TEST_F(UiModelTest, NewModelReadsTheClockAndTheSettings) {
  settings.stored.SnoozeMinutes = 9;
  settings.stored.ColorClock = "#112233";
  SetWall(At(7, 30, 15));
  Make();
  EXPECT_EQ(m->State().now, At(7, 30, 15));
  EXPECT_EQ(m->State().settings, settings.stored);
  EXPECT_TRUE(m->State().alarms.empty());
  EXPECT_EQ(m->State().cursor, 0);
  EXPECT_EQ(m->State().mode, ui::modeList);
  EXPECT_EQ(m->State().width, 0);
  EXPECT_FALSE(m->State().firingAlarm);
  EXPECT_FALSE(m->State().form);
  EXPECT_FALSE(m->State().config);
  EXPECT_EQ(m->State().snoozeCount, 0);
  EXPECT_EQ(m->State().snoozeUntil, Wall{});
  EXPECT_EQ(m->State().statusMsg, "");
  EXPECT_TRUE(store.Calls().empty());  // the list comes from Init's first listing
}

TEST_F(UiModelTest, ApplySettingsRebuildsTheColourStylesFromScratch) {
  settings.stored.ColorClock = "#123456";
  settings.stored.ColorAlarm = "#abcdef";
  Make();
  const style::Style none;
  const ui::Theme& t = m->State().theme;
  EXPECT_EQ(t.ClockStyle, none.Foreground("#123456").Bold());
  EXPECT_EQ(t.ClockAlarmStyle, none.Foreground("#abcdef").Bold());
  EXPECT_EQ(t.AlarmEnabledStyle, none.Foreground("#123456"));
  EXPECT_EQ(t.TitleStyle, none.Foreground("#123456").Bold().Underline());
  EXPECT_EQ(t.FormActiveStyle, none.Foreground("#123456").Bold());
  EXPECT_EQ(t.AlarmFiringStyle, none.Foreground("#abcdef").Bold().Blink());
  EXPECT_EQ(t.FormErrorStyle, none.Foreground("#abcdef"));
  // The styles that follow no setting are back to their built-in values.
  EXPECT_EQ(t.HelpStyle, ui::Theme{}.HelpStyle);
}

TEST_F(UiModelTest, InitStartsTickListenerListingAndInClientModeThePoll) {
  store.Add(MakeAlarm("A", "06:00"));
  Make();
  ui::Cmd host = m->Init();
  ASSERT_EQ(Kinds(host), (std::vector<K>{K::At, K::Work, K::Work}));
  // The clock sleeps until the screen can change: with the seconds shown, within a second.
  EXPECT_GT(host.members()[0].deadline(), WallNow());
  EXPECT_LE(host.members()[0].deadline(), WallNow() + 1s);
  EXPECT_EQ(host.members()[0].slot(), "clock");

  // The second member is the listener.
  db::Alarm due = MakeAlarm("Due", "07:00");
  ASSERT_TRUE(events.TryOffer(scheduler::AlarmFired{due}));
  ui::Msg heard = host.members()[1].work()();
  ASSERT_TRUE(std::holds_alternative<ui::alarmFiredMsg>(heard));
  EXPECT_EQ(std::get<ui::alarmFiredMsg>(heard).Alarm, due);
  // One store call, the first listing: other programs' changes are the scheduler's to see.
  EXPECT_EQ(held.Pending(), 1u);
  RunStore();
  EXPECT_EQ(Names(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"list"}));
  // The third is the audio check, for the default sound setting.
  ui::Msg checked = host.members()[2].work()();
  ASSERT_TRUE(std::holds_alternative<ui::preflightMsg>(checked));
  EXPECT_EQ(preflightAsked, (std::vector<std::string>{settings.stored.DefaultSound}));

  settings.stored.PollSeconds = 7;
  Make(/*clientMode=*/true);
  ui::Cmd client = m->Init();
  ASSERT_EQ(Kinds(client), (std::vector<K>{K::At, K::Work, K::After, K::Work}));
  EXPECT_EQ(client.members()[2].interval(), 7s);
  EXPECT_EQ(held.Pending(), 1u) << "the first listing";
}

TEST_F(UiModelTest, TickWhileIdleChangesOnlyTheClock) {
  Make();
  Schedule(m->Init());
  Send(tui::WindowSizeMsg{80, 24});
  EXPECT_EQ(m->State().width, 80);
  EXPECT_EQ(m->State().height, 24);
  store.ClearCalls();  // Init's first listing has run
  Say("status");
  const bool blink = m->State().firingBlink;
  ui::Cmd next = m->Update(ui::tickMsg{At(7, 0, 1)});
  EXPECT_EQ(m->State().now, At(7, 0, 1));
  EXPECT_EQ(m->State().firingBlink, blink);
  EXPECT_EQ(m->State().statusMsg, "status");
  EXPECT_EQ(m->State().width, 80);
  EXPECT_TRUE(store.Calls().empty());
  EXPECT_TRUE(player.calls.empty());
  // It re-arms itself for the screen's next change, at most the next second, and its
  // timer delivers the fire time.
  ASSERT_EQ(next.kind(), K::At);
  EXPECT_GT(next.deadline(), At(7, 0, 1));
  EXPECT_LE(next.deadline(), At(7, 0, 2));
  ui::Msg msg = next.timer()(At(7, 0, 2));
  ASSERT_TRUE(std::holds_alternative<ui::tickMsg>(msg));
  EXPECT_EQ(std::get<ui::tickMsg>(msg).t, At(7, 0, 2));
}

TEST_F(UiModelTest, TickWhileFiringInvertsTheBlink) {
  Make();
  Schedule(m->Init());
  Fire(MakeAlarm("A", "07:00"));
  EXPECT_TRUE(m->State().firingBlink);
  // While an alarm fires the clock wakes on every 100 ms step of the wall clock.
  const ui::Cmd next = m->Update(ui::tickMsg{At(7, 0, 0)});
  ASSERT_EQ(next.kind(), K::At);
  EXPECT_EQ(next.deadline(), At(7, 0, 0) + 100ms);
  EXPECT_FALSE(m->State().firingBlink);
  m->Update(ui::tickMsg{At(7, 0, 0)});
  EXPECT_TRUE(m->State().firingBlink);
}

// A message that changes when the screen next changes moves the clock's wake-up; one
// that does not leaves the pending wake-up alone.
TEST_F(UiModelTest, MessagesMoveTheClockOnlyWhenTheNextChangeMoves) {
  settings.stored.ShowSeconds = false;
  settings.stored.BlinkOffMs = 0;  // the colon stays: the face changes once a minute
  Make();
  const ui::Cmd init = m->Init();
  EXPECT_EQ(init.members()[0].deadline(), At(7, 1, 0));
  SetWall(At(7, 0, 20) + 350ms);
  Send(tui::WindowSizeMsg{80, 24});
  EXPECT_EQ(ticks, 0);  // still 07:01
  // A firing flashes from the next 100 ms step on.
  const ui::Cmd fired = m->Update(ui::alarmFiredMsg{MakeAlarm("A", "07:00")});
  std::vector<Wall> deadlines;
  for (const auto& c : fired.members())
    if (c.kind() == K::At) deadlines.push_back(c.deadline());
  EXPECT_EQ(deadlines, std::vector<Wall>{At(7, 0, 20) + 400ms});
  // A snooze ends the flash; its line goes at the step after it ends, later than 07:01
  // here, so the wake-up returns to the minute.
  const ui::Cmd snoozed = m->Update(tui::KeyMsg{"s"});
  deadlines.clear();
  for (const auto& c : snoozed.members())
    if (c.kind() == K::At) deadlines.push_back(c.deadline());
  EXPECT_EQ(deadlines, std::vector<Wall>{At(7, 1, 0)});
}

TEST_F(UiModelTest, PollRefreshesAndWaitsWithTheCurrentSetting) {
  settings.stored.PollSeconds = 5;
  Make(/*clientMode=*/true);
  store.Add(MakeAlarm("A", "06:00"));
  holdStore = true;
  Send(ui::pollTickMsg{});
  EXPECT_TRUE(timers.empty()) << "the next wait starts once the listing is in";
  holdStore = false;
  RunStore();
  EXPECT_EQ(Names(), (std::vector<std::string>{"A"}));
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].cmd.interval(), 5s);
  EXPECT_TRUE(std::holds_alternative<ui::pollTickMsg>(timers[0].cmd.timer()(WallNow())));

  // A save in the settings form: the poll's next wait follows it.
  Key("c");
  while (m->State().config->active() != 11) Key("tab");
  Key("ctrl+u");
  Key("2");
  Key("0");
  Key("enter");
  ASSERT_FALSE(m->State().config);
  timers.clear();
  Send(ui::pollTickMsg{});
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].cmd.interval(), 20s);
}

TEST_F(UiModelTest, PollNeverSpinsAndNeverOverflows) {
  struct Case {
    int64_t stored;
    std::chrono::milliseconds wait;
  };
  for (const Case c : {Case{0, 1s}, Case{-3, 1s}, Case{INT64_MIN, 1s}, Case{1, 1s}, Case{60, 60s},
                       Case{3600, 60s}, Case{INT64_MAX, 60s}}) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(ui::pollTick(c.stored).interval(), c.wait);
  }
}

TEST_F(UiModelTest, ListingsReplaceTheListOnlyWhenTheyHaveOne) {
  Make();
  store.Add(MakeAlarm("A", "06:00"));
  store.Add(MakeAlarm("B", "07:00"));
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));

  store.Fail(FakeAlarmStore::Op::List, "list failed");  // a failed refresh
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));
  Send(ui::pollTickMsg{});
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(m->State().statusMsg, "");  // failures are silent

  store.Heal(FakeAlarmStore::Op::List);
  store.Edit([](auto& list) { list.clear(); });
  Send(ui::AlarmsChangedMsg{});  // an empty result replaces the list too
  EXPECT_TRUE(m->State().alarms.empty());
}

TEST_F(UiModelTest, ListenerEndsHarmlesslyWhenTheQueueCloses) {
  Make();
  store.Add(MakeAlarm("A", "06:00"));
  Refresh();
  events.Close();
  ui::Msg msg = ui::listenForAlarms(events).work()();
  EXPECT_TRUE(std::holds_alternative<ui::eventsClosedMsg>(msg));
  EXPECT_EQ(m->Update(msg).kind(), K::None);  // and no new listener
  EXPECT_EQ(Names(), (std::vector<std::string>{"A"}));
}

TEST_F(UiModelTest, FiredAlarmStartsFiringReloadsAndListensAgain) {
  settings.stored.TimeoutMinutes = 3;
  store.Add(MakeAlarm("X", "05:00"));
  Make();
  Refresh();
  Key("d");
  ASSERT_EQ(m->State().mode, ui::modeConfirmDelete);
  store.Add(MakeAlarm("A", "06:00"));
  ui::Cmd next = m->Update(ui::alarmFiredMsg{MakeAlarm("A", "06:00")});
  RunStore();
  ASSERT_TRUE(m->State().firingAlarm);
  EXPECT_EQ(m->State().firingAlarm->Name, "A");
  EXPECT_EQ(Names(), (std::vector<std::string>{"X", "A"}));  // reloaded
  // Exactly one new listener, and the auto-dismiss wait.
  ASSERT_EQ(Kinds(next), (std::vector<K>{K::Work, K::After}));
  EXPECT_EQ(next.members()[1].interval(), 3min);
  EXPECT_TRUE(std::holds_alternative<ui::autoTimeoutMsg>(next.members()[1].timer()(WallNow())));
  // Firing lies across the modes: the question and its text stay.
  EXPECT_EQ(m->State().mode, ui::modeConfirmDelete);
  EXPECT_EQ(m->State().statusMsg, "Delete 'X'? (y/n)");
}

TEST_F(UiModelTest, MissedAlarmsAreReportedAndNothingFires) {
  settings.stored.CallbackScript = "hook";
  Make();
  Say("old");
  ui::Cmd listen = m->Init().members()[1];
  // A report from the scheduler becomes its own message.
  std::vector<scheduler::MissedAlarm> missed = {{MakeAlarm("Gym", "06:30"), At(6, 30)},
                                                {MakeAlarm("Wake up", "06:45"), At(6, 45)}};
  ASSERT_TRUE(events.TryOffer(scheduler::AlarmsMissed{missed}));
  ui::Msg heard = listen.work()();
  ASSERT_TRUE(std::holds_alternative<ui::alarmsMissedMsg>(heard));

  ui::Cmd next = m->Update(heard);
  EXPECT_FALSE(m->State().firingAlarm);
  EXPECT_EQ(m->State().statusMsg, "Missed 2 alarms: 'Gym' at 06:30, 'Wake up' at 06:45");
  // The script hears of each, in due order.
  EXPECT_EQ(spawned, (std::vector<std::vector<std::string>>{{"hook", "missed", "Gym"},
                                                            {"hook", "missed", "Wake up"}}));
  EXPECT_EQ(next.kind(), K::Work);  // the next listener

  m->Update(ui::alarmsMissedMsg{{{MakeAlarm("Late", "23:00"), At(-1, 0)}}});
  EXPECT_EQ(m->State().statusMsg, "Missed 'Late' at Sun 14 Jan 23:00");
}

}  // namespace
}  // namespace uitest
