#include "ui/model.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/overloaded.hpp"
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
    return player::PreflightWarning(defaultSound);
  };
  env.notificationsAvailable = [] { return player::NotificationsAvailable(); };
  env.storeWork = [](std::function<Msg()> call) { return Cmd::Work(std::move(call)); };
  return env;
}

// The parameters are named apart from the public fields they fill.
Model::Model(db::SettingsStore& settingsStore, db::AlarmStore& alarmSource,
             scheduler::EventQueue& fired, player::Player& sound, bool client, base::Zone localZone,
             Environment environment)
    : store(settingsStore),
      alarmStore(alarmSource),
      events(fired),
      player(sound),
      clientMode(client),
      zone(localZone),
      env(std::move(environment)) {
  // A partly filled environment (tests) falls back to the real clocks and spawner.
  Environment sys = Environment::System();
  if (!this->env.wallNow) this->env.wallNow = sys.wallNow;
  if (!this->env.monoNow) this->env.monoNow = sys.monoNow;
  if (!this->env.runDetached) this->env.runDetached = sys.runDetached;
  if (!this->env.preflight) this->env.preflight = sys.preflight;
  if (!this->env.notificationsAvailable)
    this->env.notificationsAvailable = sys.notificationsAvailable;
  if (!this->env.storeWork) this->env.storeWork = sys.storeWork;
  now = this->env.wallNow();
  settings = store.LoadSettings();
  startSettings = settings;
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

Cmd Model::storeCall(StoreJob job) {
  const uint64_t place = storeTurns->Take();
  return env.storeWork([turns = storeTurns, place, &alarms = alarmStore, job = std::move(job)] {
    auto result = std::make_shared<StoreResult>();
    result->apply = turns->Run(place, [&] { return job(alarms); });
    return Msg(storeDoneMsg{place, std::move(result)});
  });
}

Cmd Model::refreshAlarms() {
  if (listingOut) {
    listingAgain = true;
    return Cmd();
  }
  listingOut = true;
  return storeCall([](db::AlarmStore& s) {
    return [listing = s.ListAlarmsReport()](Model& m) {
      m.listingOut = false;
      Cmd done = m.takeListing(listing);
      if (m.listingAgain) {
        m.listingAgain = false;
        return Cmd::Batch({std::move(done), m.refreshAlarms()});
      }
      if (m.pollAfterListing) {
        // The poll's wait starts once its listing is in.
        m.pollAfterListing = false;
        return Cmd::Batch({std::move(done), pollTick(m.settings.PollSeconds)});
      }
      return done;
    };
  });
}

Cmd Model::takeListing(const base::Result<db::AlarmListing>& listing) {
  // A failed listing keeps what we have; the next success brings it up to date.
  if (!listing) return Cmd();
  alarms = listing->alarms;
  // The question owns the status line while it is open; the report waits for
  // the next listing.
  if (listing->skipped != unreadable && mode != modeConfirmDelete) {
    const std::string before = UnreadableText(unreadable);
    unreadable = listing->skipped;
    if (!unreadable.empty()) {
      statusMsg = UnreadableText(unreadable);
    } else if (statusMsg == before) {
      statusMsg.clear();
    }
  }
  return Cmd();
}

Cmd Model::Init() {
  clockRunning = true;
  clockWake = NextScreenChange(ScreenClockOf(*this), env.wallNow());
  return Cmd::Batch({
      tick(*clockWake),
      listenForAlarms(events),
      refreshAlarms(),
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
            // The scheduler's calls count too: the tag follows the host at every wake-up.
            if (hostLink) link = hostLink();
            clockWake.reset();  // it has fired: keepClock arms the next one
            return Cmd();
          },
          [&](const pollTickMsg&) {
            // The next wait is armed once this listing is in, with the setting of that moment.
            pollAfterListing = true;
            return refreshAlarms();
          },
          [&](const alarmsLoadedMsg& l) {
            if (l.alarms) alarms = *l.alarms;
            return Cmd();
          },
          [&](const AlarmsChangedMsg&) { return refreshAlarms(); },
          [&](const storeChangedMsg&) {
            return Cmd::Batch({listenForAlarms(events), refreshAlarms()});
          },
          [&](const alarmFiredMsg& f) {
            db::Alarm copy = f.Alarm;
            Cmd notified = startFiring(copy);
            return Cmd::Batch({listenForAlarms(events), autoTimeoutCmd(autoTimeoutDuration()),
                               std::move(notified), refreshAlarms()});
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
            if (p.afterSave && statusMsg.starts_with("Settings saved")) {
              statusMsg += "; " + *p.warning;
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
          [&](const storeDoneMsg& d) {
            // Results are applied in the order the calls were made, whichever came back first.
            storeEarly.emplace(d.place, d.result);
            std::vector<Cmd> next;
            for (auto it = storeEarly.find(storeApplied); it != storeEarly.end();
                 it = storeEarly.find(storeApplied)) {
              auto result = std::move(it->second);
              storeEarly.erase(it);
              ++storeApplied;
              if (result && result->apply) next.push_back(result->apply(*this));
            }
            if (hostLink) link = hostLink();
            return Cmd::Batch(std::move(next));
          },
          [&](const ServerErrorMsg& e) {
            statusMsg = e.text;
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

std::string UnreadableText(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  std::string out = ids.size() == 1 ? std::string("1 alarm could not be read (id ")
                                    : fmt::format("{} alarms could not be read (ids ", ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  out += ')';
  return out;
}

std::string ModeTag(bool clientMode, const std::string& url, const db::HostLink& link) {
  if (!clientMode) return "[Local]";
  std::string out = "[Client: " + url;
  using State = db::HostLink::State;
  switch (link.state) {
    case State::Ok:
      break;
    case State::Unreachable:
      out += " · unreachable";
      break;
    case State::WrongPassword:
      out += " · wrong password";
      break;
    case State::HostError:
      out += " · " + link.error;
      break;
  }
  out += ']';
  return out;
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
    return std::visit(
        base::Overloaded{
            [](scheduler::AlarmFired& e) { return Msg(alarmFiredMsg{std::move(e.Alarm)}); },
            [](scheduler::AlarmsMissed& e) { return Msg(alarmsMissedMsg{std::move(e.Missed)}); },
            // Another program wrote to the store: the list is read again.
            [](scheduler::StoreChanged&) { return Msg(storeChangedMsg{}); }},
        *event);
  });
}

}  // namespace ui
