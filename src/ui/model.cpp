#include "ui/model.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/process.hpp"
#include "player/notify.hpp"
#include "player/preflight.hpp"
#include "ui/config.hpp"
#include "ui/form.hpp"
#include "ui/theme.hpp"
#include "ui/wake.hpp"

namespace ui {
namespace {

// Whatever PollSeconds says, the list is never re-read without a pause, and a
// huge stored value cannot overflow the timer arithmetic.
constexpr int64_t kMinPollSeconds = 1;
constexpr int64_t kMaxPollSeconds = int64_t{365} * 24 * 60 * 60;

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

Environment Environment::System() {
  Environment env;
  env.wallNow = [] { return std::chrono::system_clock::now(); };
  env.monoNow = [] { return std::chrono::steady_clock::now(); };
  // A script that hangs must not pile up: SIGTERM after a minute, SIGKILL 5 s later.
  env.runDetached = [](std::vector<std::string> argv) {
    base::RunDetached(std::move(argv),
                      base::RunLimit{std::chrono::seconds(60), std::chrono::seconds(5)});
  };
  env.preflight = [](const std::string& defaultSound) {
    return player::preflightWarning(defaultSound);
  };
  env.notificationsAvailable = [] { return player::notificationsAvailable(); };
  return env;
}

Model::Model(db::SettingsStore& store, db::AlarmStore& alarmStore, scheduler::EventQueue& events,
             player::Player& player, bool clientMode, base::Zone zone, Environment env)
    : store(store),
      alarmStore(alarmStore),
      events(events),
      player(player),
      clientMode(clientMode),
      zone(zone),
      env(std::move(env)) {
  // A partly filled environment (tests) falls back to the real clocks and spawner.
  Environment sys = Environment::System();
  if (!this->env.wallNow) this->env.wallNow = sys.wallNow;
  if (!this->env.monoNow) this->env.monoNow = sys.monoNow;
  if (!this->env.runDetached) this->env.runDetached = sys.runDetached;
  if (!this->env.preflight) this->env.preflight = sys.preflight;
  if (!this->env.notificationsAvailable)
    this->env.notificationsAvailable = sys.notificationsAvailable;
  now = this->env.wallNow();
  settings = store.LoadSettings();
}

// Defined here, where formModel and configModel are complete.
Model::~Model() = default;

std::unique_ptr<Model> NewModel(db::SettingsStore& store, db::AlarmStore& alarmStore,
                                scheduler::EventQueue& events, player::Player& player,
                                bool clientMode, base::Zone zone, Environment env) {
  auto m =
      std::make_unique<Model>(store, alarmStore, events, player, clientMode, zone, std::move(env));
  m->applySettings();
  return m;
}

void Model::applySettings() {
  theme = Theme::FromSettings(settings);
}

void Model::refreshAlarms() {
  // A failed listing keeps what we have; the next success brings it up to date.
  if (auto list = alarmStore.ListAlarms()) alarms = std::move(*list);
}

Cmd Model::Init() {
  clockRunning = true;
  clockWake = nextScreenChange(screenClock(*this), env.wallNow());
  return Cmd::Batch({
      tick(*clockWake),
      listenForAlarms(events),
      loadAlarmsCmd(alarmStore),
      clientMode ? pollTick(settings.PollSeconds) : Cmd(),
      preflightCmd(false),
  });
}

Cmd Model::Update(const Msg& msg) {
  return keepClock(std::visit(
      overloaded{
          [&](const tui::KeyMsg& k) { return handleKey(*this, k.key); },
          [&](const tui::WindowSizeMsg& w) {
            width = w.width;
            height = w.height;
            return Cmd();
          },
          [&](const tickMsg& t) {
            now = t.t;
            if (firingAlarm) firingBlink = !firingBlink;
            clockWake.reset();  // it has fired: keepClock arms the next one
            return Cmd();
          },
          [&](const pollTickMsg&) {
            refreshAlarms();
            // Read after the refresh so that a saved change applies from the next wait.
            return pollTick(settings.PollSeconds);
          },
          [&](const alarmsLoadedMsg& l) {
            if (l.alarms) alarms = *l.alarms;
            return Cmd();
          },
          [&](const AlarmsChangedMsg&) {
            refreshAlarms();
            return Cmd();
          },
          [&](const alarmFiredMsg& f) {
            db::Alarm copy = f.Alarm;
            Cmd notified = startFiring(copy);
            refreshAlarms();
            return Cmd::Batch({listenForAlarms(events), autoTimeoutCmd(autoTimeoutDuration()),
                               std::move(notified)});
          },
          [&](const alarmsMissedMsg& m) {
            reportMissed(m.Missed);
            return listenForAlarms(events);
          },
          [&](const snoozeFireMsg& s) {
            ++snoozeCount;
            snoozeUntil = WallTime{};
            snoozeName.clear();
            db::Alarm copy = s.Alarm;
            Cmd notified = startFiring(copy);
            return Cmd::Batch({autoTimeoutCmd(autoTimeoutDuration()), std::move(notified)});
          },
          [&](const preflightMsg& p) {
            // Only the latest check speaks, and it never hides a newer message.
            if (p.seq != preflightSeq || !p.warning) return Cmd();
            if (p.afterSave && statusMsg == "Settings saved") {
              statusMsg = "Settings saved; " + *p.warning;
            } else if (!p.afterSave && statusMsg.empty()) {
              statusMsg = *p.warning;
            }
            return Cmd();
          },
          [&](const notifyActionMsg& n) {
            // An answer from a notification of an earlier firing changes nothing.
            if (n.seq != notificationSeq || !notification || !firingAlarm) return Cmd();
            notification.reset();
            if (n.action == "snooze") return handleKey(*this, "s");
            if (n.action == "dismiss") return handleKey(*this, "enter");
            return Cmd();
          },
          [&](const autoTimeoutMsg&) {
            autoDismiss();
            return Cmd();
          },
      },
      msg));
}

Cmd pollTick(int64_t seconds) {
  seconds = std::clamp(seconds, kMinPollSeconds, kMaxPollSeconds);
  return Cmd::After(std::chrono::seconds(seconds),
                    [](std::chrono::system_clock::time_point) { return Msg(pollTickMsg{}); });
}

Cmd loadAlarmsCmd(db::AlarmStore& store) {
  return Cmd::Work([&store] {
    auto list = store.ListAlarms();
    if (!list) return Msg(alarmsLoadedMsg{});
    return Msg(alarmsLoadedMsg{std::move(*list)});
  });
}

Cmd listenForAlarms(scheduler::EventQueue& events) {
  return Cmd::Work([&events] {
    auto event = events.Take();
    // The queue is closed only at shutdown: answer with a message that changes
    // nothing, and start no further listener.
    if (!event) return Msg(alarmsLoadedMsg{});
    if (event->IsMissedReport()) return Msg(alarmsMissedMsg{std::move(event->Missed)});
    return Msg(alarmFiredMsg{std::move(event->Alarm)});
  });
}

}  // namespace ui
