#pragma once
// A model wired to fakes, with a clock the test moves by hand, a recorder for
// started programs, and a small stand-in for the message loop that fires the
// model's one-shot timers in time order against that clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "fakes.hpp"
#include "scheduler/scheduler.hpp"
#include "support/alarms.hpp"
#include "ui/model.hpp"

namespace uitest {

using namespace std::chrono_literals;

using lumo_test::MakeAlarm;

class ModelTest : public ::testing::Test {
 protected:
  using Wall = std::chrono::system_clock::time_point;
  using Mono = std::chrono::steady_clock::time_point;

  // 2024-01-15 07:00:00 UTC, a Monday.
  static Wall Start() { return date::sys_days{date::year{2024} / 1 / 15} + 7h; }
  static Wall At(int hour, int minute, int second = 0) {
    return date::sys_days{date::year{2024} / 1 / 15} + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
  }

  ui::Environment Env() {
    ui::Environment env;
    env.wallNow = [this] { return Start() + elapsed; };
    env.monoNow = [this] { return Mono{} + 1h + elapsed; };
    env.runDetached = [this](std::vector<std::string> argv) { spawned.push_back(std::move(argv)); };
    env.preflight = [this](const std::string& sound) {
      preflightAsked.push_back(sound);
      return preflightAnswer;
    };
    env.notificationsAvailable = [this] { return notificationsAvailable; };
    env.storeWork = held.Hook();
    return env;
  }

  ui::Model& Make(bool clientMode = false, ui::StartOptions start = {}) {
    m = ui::NewModel(settings, store, events, player, clientMode, date::locate_zone("UTC"), Env(),
                     std::move(start));
    return *m;
  }

  Wall WallNow() const { return Start() + elapsed; }
  void SetWall(Wall t) { elapsed = std::chrono::duration_cast<Mono::duration>(t - Start()); }

  // Hands a command to the stand-in loop: one-shot timers are queued on the test
  // clock, worker commands are kept (not run: the listener would block), quit is
  // counted, and so are the clock's wake-ups, which these tests do not deliver.
  void Schedule(const ui::Cmd& c) {
    using K = ui::Cmd::Kind;
    switch (c.kind()) {
      case K::None:
        break;
      case K::Work:
        work.push_back(c);
        break;
      case K::Tick:
      case K::At:
        ++ticks;
        break;
      case K::After:
        timers.push_back({elapsed + c.interval(), seq++, c});
        break;
      case K::Batch:
        for (const auto& member : c.members()) Schedule(member);
        break;
      case K::Quit:
        ++quits;
        break;
      case K::Suspend:
        ++suspends;
        break;
    }
  }

  // Hands a message to the model, then runs the store calls that follow from it
  // (unless holdStore is set), as the loop's workers would.
  void Send(const ui::Msg& msg) {
    Schedule(m->Update(msg));
    RunStore();
  }
  void RunStore() {
    if (holdStore) return;
    held.RunAll([this](const ui::Msg& msg) { Schedule(m->Update(msg)); });
  }
  // The names of the listed alarms, in list order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& a : m->State().alarms) out.push_back(a.Name);
    return out;
  }

  // A reload of the list, run to its end.
  void Refresh() { Send(ui::AlarmsChangedMsg{}); }
  void Key(const std::string& key) { Send(tui::KeyMsg{key}); }
  // Puts a text on the status line, as any message that speaks there does.
  void Say(const std::string& text) { Send(ui::ServerErrorMsg{text}); }
  // Moves the cursor to row n of the list with the keys.
  void Select(int64_t n) {
    Key("g");
    for (int64_t i = 0; i < n; ++i) Key("j");
  }
  void Fire(const db::Alarm& alarm) { Send(ui::alarmFiredMsg{alarm}); }

  // Moves the clock to `t`, delivering every timer that falls due on the way, in order.
  void RunUntil(Wall t) {
    const auto until = std::chrono::duration_cast<Mono::duration>(t - Start());
    for (;;) {
      auto next = std::min_element(timers.begin(), timers.end(), [](const auto& a, const auto& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (next == timers.end() || next->due > until) break;
      auto timer = *next;
      timers.erase(next);
      elapsed = std::max(elapsed, timer.due);
      Send(timer.cmd.timer()(WallNow()));
    }
    elapsed = until;
  }

  // The event names the callback script received, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& argv : spawned)
      if (argv.size() >= 2) out.push_back(argv[1]);
    return out;
  }

  struct Timer {
    Mono::duration due;
    uint64_t seq;
    ui::Cmd cmd;
  };

  FakeAlarmStore store;
  HeldStoreCalls held;
  bool holdStore = false;
  FakeSettingsStore settings;
  FakePlayer player;
  scheduler::EventQueue events{scheduler::Scheduler::kQueueCapacity};
  Mono::duration elapsed{};
  std::vector<std::vector<std::string>> spawned;
  std::vector<std::string> preflightAsked;  // the default sounds the audio check was given
  std::optional<std::string> preflightAnswer;
  bool notificationsAvailable = false;
  std::unique_ptr<ui::Model> m;

  std::vector<Timer> timers;
  std::vector<ui::Cmd> work;
  uint64_t seq = 0;
  int ticks = 0;
  int quits = 0;
  int suspends = 0;
};

}  // namespace uitest
