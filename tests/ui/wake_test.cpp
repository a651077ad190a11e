#include "ui/wake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "fakes.hpp"
#include "scheduler/scheduler.hpp"
#include "tui/timer.hpp"
#include "ui/config.hpp"
#include "ui/model.hpp"

namespace uitest {
namespace {

using namespace std::chrono;
using namespace date::literals;
using Wall = system_clock::time_point;

// ---- NextScreenChange on its own

// Midnight UTC: the phase of every blink period that divides a day starts there.
const Wall kDay = date::sys_days{2026_y / 3 / 28};

Wall Ms(int64_t ms) {
  return kDay + milliseconds(ms);
}

TEST(NextScreenChange, TheFirstStepAtWhichTheScreenCanDiffer) {
  struct Case {
    const char* what;
    int64_t shown;
    bool seconds;
    int64_t on, off;
    int64_t want;
    bool firing = false;
    int64_t wall = 0;
    int64_t snooze = -1;  // none
  };
  const Case cases[] = {
      {"next second", 0, true, 0, 0, 1000},
      {"next second from late in one", 999, true, 0, 0, 1000},
      {"next minute, seconds hidden", 1000, false, 0, 0, 60000},
      {"the minute itself is a full one away", 60000, false, 0, 0, 120000},
      {"colon hides", 0, false, 1000, 500, 1000},
      {"colon shows again", 1000, false, 1000, 500, 1500},
      {"edge between steps waits for the step after it", 0, false, 150, 350, 200},
      {"edge on a step", 200, false, 150, 350, 500},
      {"colon always shown: no edge", 0, false, 1000, 0, 60000},
      {"colon never shown: no edge", 0, false, 0, 1000, 60000},
      {"no period: no edge", 0, false, -5, 5, 60000},
      {"huge period: the minute comes first", 0, false, INT64_MAX, INT64_MAX, 60000},
      {"snooze line ends between steps", 61000, false, 0, 0, 90100, false, 0, 90050},
      {"snooze line ends on a step", 61000, false, 0, 0, 90000, false, 0, 90000},
      {"snooze line already gone", 61000, false, 0, 0, 120000, false, 0, 30000},
      {"firing: the step after the wall clock", 0, true, 1000, 500, 400, true, 350},
      {"firing on a step: the next one", 0, true, 1000, 500, 500, true, 400},
      {"behind the wall clock: the change that was missed", 0, true, 0, 0, 1000, false, 5000},
  };
  const auto* utc = date::locate_zone("UTC");
  for (const auto& c : cases) {
    ui::ScreenClock clock{
        Ms(c.shown), utc, c.seconds, c.on, c.off, c.firing, c.snooze < 0 ? Wall{} : Ms(c.snooze)};
    EXPECT_EQ(ui::NextScreenChange(clock, Ms(c.wall == 0 ? c.shown : c.wall)), Ms(c.want))
        << c.what;
  }
}

TEST(NextScreenChange, LocalMinutesMidnightAndOffsetChanges) {
  struct Case {
    const char* what;
    const char* zone;
    Wall shown;
    Wall want;
  };
  const Case cases[] = {
      // An offset of -0:44:30: local minutes fall half-way through UTC ones.
      {"local minute off the UTC grid", "Africa/Monrovia", date::sys_days{1970_y / 1 / 1} + 10s,
       date::sys_days{1970_y / 1 / 1} + 30s},
      {"local midnight", "Asia/Kolkata", date::sys_days{2026_y / 3 / 28} + 18h + 29min + 30s,
       date::sys_days{2026_y / 3 / 28} + 18h + 30min},
      // 01:59:30 CET; at 01:00 UTC the clock goes from 02:00 CET to 03:00 CEST.
      {"spring forward", "Europe/Berlin", date::sys_days{2026_y / 3 / 29} + 59min + 30s,
       date::sys_days{2026_y / 3 / 29} + 1h},
  };
  for (const auto& c : cases) {
    ui::ScreenClock clock{c.shown, date::locate_zone(c.zone), false, 0, 0, false, Wall{}};
    EXPECT_EQ(ui::NextScreenChange(clock, c.shown), c.want) << c.what;
  }
  // Ends of the clock's range do not overflow.
  for (Wall t : {Wall::min(), Wall::max()}) {
    ui::ScreenClock clock{t, date::locate_zone("Europe/Berlin"), false, 1000, 500, true, t};
    (void)ui::NextScreenChange(clock, t);
  }
}

// ---- The same screens as a clock that ticks every 100 ms

constexpr milliseconds kLateWait{230};

// One model with fakes of its own, on the simulated clock.
struct Side {
  Side(const Wall& sim, const date::time_zone* zone, const db::Settings& s, bool changesOnly)
      : wakesOnChange(changesOnly) {
    settings.stored = s;
    ui::Environment env;
    env.wallNow = [&sim] { return sim; };
    env.monoNow = [&sim] {
      return steady_clock::time_point{} +
             duration_cast<steady_clock::duration>(sim.time_since_epoch());
    };
    env.runDetached = [](std::vector<std::string>) {};
    env.storeWork = [this](ui::StoreTask task) { storeCalls.push_back(std::move(task)); };
    m = ui::NewModel(settings, store, events, player, false, zone, env);
  }

  // What the stand-in loop does with a command: workers are not run (the listener
  // would wait for ever), one-shot waits are queued and end a little late, as a worker's
  // may (so the snooze line ends on its own before the re-fire), and the clock's
  // wake-up is kept only by the side that sleeps until the screen changes.
  void Schedule(const ui::Cmd& c, Wall now) {
    using K = ui::Cmd::Kind;
    switch (c.kind()) {
      case K::Batch:
        for (const auto& member : c.members()) Schedule(member, now);
        break;
      case K::After:
        waits.push_back({now + c.interval() + kLateWait, c});
        break;
      case K::At:
        ASSERT_EQ(c.slot(), "clock");
        if (wakesOnChange) clock = {std::max(c.deadline(), now), c};
        break;
      case K::Tick:
        FAIL() << "the clock no longer ticks on a fixed interval";
        break;
      default:
        break;
    }
  }
  void Send(const ui::Msg& msg, Wall now) {
    Schedule(m->Update(msg), now);
    ++delivered;
    // The store calls it made, answered at once.
    while (!storeCalls.empty()) {
      ui::StoreTask task = std::move(storeCalls.front());
      storeCalls.erase(storeCalls.begin());
      Schedule(m->Update(task.run()), now);
    }
  }

  struct Pending {
    Wall due;
    ui::Cmd cmd;
  };
  const bool wakesOnChange;
  FakeAlarmStore store;
  FakeSettingsStore settings;
  FakePlayer player;
  scheduler::EventQueue events{10};
  std::vector<ui::StoreTask> storeCalls;
  std::unique_ptr<ui::Model> m;
  std::optional<Pending> clock;
  std::vector<Pending> waits;
  size_t script = 0;  // the next scripted step this side has not had
  uint64_t delivered = 0;
};

struct Step {
  Wall at;
  std::function<ui::Msg(ui::Model&)> act;  // changes the model as a form would; the message follows
};

// The settings saved through the settings form's keys, followed by a message; the
// save's result is applied with the message, as the store worker's answer would be.
std::function<ui::Msg(ui::Model&)> Settings(bool seconds, int64_t on, int64_t off) {
  return [=](ui::Model& m) {
    auto key = [&](const std::string& k) { (void)ui::handleKey(m, k); };
    auto type = [&](int field, const std::string& text) {
      while (m.State().config->active() != field) key("tab");
      key("ctrl+u");
      for (char c : text) key(std::string(1, c));
    };
    key("c");
    type(3, std::to_string(on));
    type(4, std::to_string(off));
    while (m.State().config->active() != 7) key("tab");
    if ((m.State().config->fields()[7] == "true") != seconds) key(" ");
    key("enter");
    return ui::Msg(tui::WindowSizeMsg{100, 40});
  };
}
std::function<ui::Msg(ui::Model&)> Send(ui::Msg msg) {
  return [msg](ui::Model&) { return msg; };
}

db::Alarm Alarm(std::string name, std::string description) {
  db::Alarm a;
  a.ID = 1;
  a.Name = std::move(name);
  a.Description = std::move(description);
  a.Time = "07:00";
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = true;
  return a;
}

// A day in Berlin from just before one midnight to just after the next, with the
// clocks going forward at 02:00: one model gets a tick at every 100 ms step, the
// other only the wake-ups it asks for, and at every step their screens are equal.
TEST(ScreenSchedule, ADayOfWakeUpsShowsWhatA100msTickShows) {
  const auto* zone = date::locate_zone("Europe/Berlin");
  auto local = [&](date::local_time<milliseconds> t) { return zone->to_sys(t); };
  const auto day = date::local_days{2026_y / 3 / 29};
  auto at = [&](hours h, minutes m, seconds s = 0s, milliseconds ms = 0ms) {
    return local(day + h + m + s + ms);
  };
  const Wall begin = local(day - 1min);
  const Wall end = local(day + days(1) + 30s);

  db::Settings initial;
  initial.ShowSeconds = false;  // through midnight and the change of offset
  const std::vector<Step> script = {
      {begin, Send(tui::WindowSizeMsg{100, 40})},
      {at(4h, 0min, 0s, 40ms), Settings(true, 150, 350)},  // edges between steps
      {at(5h, 0min, 0s, 70ms), Settings(false, 1000, 1000)},
      {at(7h, 0min, 0s, 350ms), Send(ui::alarmFiredMsg{Alarm("Wake", "Coffee first")})},
      {at(7h, 0min, 10s, 250ms), Send(tui::KeyMsg{"s"})},  // fires again at 07:05:10.25
      {at(7h, 6min, 0s, 450ms), Send(tui::KeyMsg{"enter"})},
      {at(8h, 0min, 0s, 550ms), Send(ui::alarmFiredMsg{Alarm("Pills", "")})},  // left alone
      {at(12h, 0min, 0s, 10ms), Settings(true, 100, 100)},                     // edges on steps
      {at(13h, 0min), Settings(true, 100, 900)},  // shown for a single step
      {at(14h, 0min), Settings(true, 1000, 500)},
      {at(18h, 0min, 0s, 990ms), Settings(false, 5000, 5000)},  // the slowest blink
      {at(20h, 0min), Settings(false, 1000, 500)},
  };

  Wall sim = begin;
  Side ref(sim, zone, initial, false);
  Side woken(sim, zone, initial, true);
  for (Side* s : {&ref, &woken}) s->Schedule(s->m->Init(), sim);

  // Delivers to one side, in time order, whatever falls due up to `until`.
  auto advance = [&](Side& s, Wall until) {
    for (;;) {
      enum { None, Script, Wait, Clock } what = None;
      Wall due = until + 1ns;
      if (s.script < script.size() && script[s.script].at <= until) {
        what = Script;
        due = script[s.script].at;
      }
      auto wait = std::min_element(s.waits.begin(), s.waits.end(),
                                   [](const auto& a, const auto& b) { return a.due < b.due; });
      if (wait != s.waits.end() && wait->due < due && wait->due <= until) {
        what = Wait;
        due = wait->due;
      }
      if (s.clock && s.clock->due < due && s.clock->due <= until) {
        what = Clock;
        due = s.clock->due;
      }
      if (what == None) return;
      sim = due;
      if (what == Script) {
        const ui::Msg msg = script[s.script++].act(*s.m);
        s.Send(msg, sim);
      } else if (what == Wait) {
        const ui::Cmd cmd = wait->cmd;
        s.waits.erase(wait);
        s.Send(cmd.timer()(sim), sim);
      } else {
        const ui::Cmd cmd = s.clock->cmd;
        s.clock.reset();
        s.Send(cmd.timer()(sim), sim);
      }
    }
  };

  std::string wokenScreen;
  uint64_t wokenSeen = UINT64_MAX;
  uint64_t steps = 0;
  for (Wall t = tui::NextTick(begin, ui::kScreenStep); t <= end; t += ui::kScreenStep) {
    advance(ref, t - 1ns);
    sim = t;
    ref.Send(ui::tickMsg{t}, t);
    advance(ref, t);
    advance(woken, t);
    if (woken.delivered != wokenSeen) {
      wokenScreen = woken.m->View();
      wokenSeen = woken.delivered;
    }
    ++steps;
    const std::string refScreen = ref.m->View();
    if (refScreen != wokenScreen) {
      ADD_FAILURE() << "the screens differ at " << date::format("%F %T", zone->to_local(t))
                    << " local\n100 ms tick:\n"
                    << stripSgr(refScreen) << "\nwake-ups:\n"
                    << stripSgr(wokenScreen);
      return;
    }
  }
  // The day really had what it was written for: the alarm left alone was
  // auto-dismissed, and the last settings save came after it.
  EXPECT_FALSE(ref.m->State().firingAlarm);
  EXPECT_EQ(ref.m->State().snoozeCount, 0);
  EXPECT_EQ(ref.m->State().settings.BlinkOffMs, 500);
  EXPECT_EQ(ref.m->State().statusMsg, "Settings saved");
  EXPECT_EQ(woken.m->State().statusMsg, ref.m->State().statusMsg);
  EXPECT_EQ(script.size(), woken.script);
  EXPECT_GT(steps, 800000u);
  EXPECT_LT(woken.delivered, ref.delivered / 5);  // what the schedule is for
}

}  // namespace
}  // namespace uitest
