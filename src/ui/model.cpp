#include "ui/model.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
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

// The poll's wait keeps to the setting's range (its row in db::kSettingDefs),
// whatever it is handed: no spinning, no overflow in the timer.
constexpr const db::SettingDef& pollRow() {
  for (const auto& def : db::kSettingDefs)
    if (def.key == "poll_seconds") return def;
  return db::kSettingDefs[0];
}

// The list keeps the store's order: by time, then by name.
bool listedBefore(const db::Alarm& a, const db::Alarm& b) {
  return std::tie(a.Time, a.Name) < std::tie(b.Time, b.Name);
}

void dropRow(std::vector<db::Alarm>& alarms, int64_t id) {
  std::erase_if(alarms, [&](const db::Alarm& a) { return a.ID == id; });
}

// An alarm as the store has it now takes its place in the list, as a listing would put it.
void placeRow(std::vector<db::Alarm>& alarms, db::Alarm alarm) {
  dropRow(alarms, alarm.ID);
  const auto at = std::ranges::upper_bound(alarms, alarm, listedBefore);
  alarms.insert(at, std::move(alarm));
}

Cmd applyResult(Model& m, const std::shared_ptr<StoreResult>& result) {
  return result && result->apply ? result->apply(m) : Cmd();
}

}  // namespace

Environment Environment::System() {
  Environment env;
  env.wallNow = [] { return std::chrono::system_clock::now(); };
  env.monoNow = [] { return std::chrono::steady_clock::now(); };
  // A script that hangs must not pile up: SIGTERM after a minute, SIGKILL 5 s later.
  env.runDetached = [](const std::vector<std::string>& argv) {
    base::RunDetached(argv, base::RunLimit{std::chrono::seconds(60), std::chrono::seconds(5)});
  };
  env.preflight = [](const std::string& defaultSound) {
    return player::PreflightWarning(defaultSound);
  };
  env.notificationsAvailable = [] { return player::NotificationsAvailable(); };
  return env;
}

// The parameters are named apart from the fields they fill.
ModelState::ModelState(db::SettingsStore& settingsStore, db::AlarmStore& alarmSource,
                       scheduler::EventQueue& fired, player::Player& sound, bool client,
                       const base::Zone& localZone, Environment environment)
    : store(settingsStore),
      alarmStore(alarmSource),
      events(fired),
      player(sound),
      clientMode(client),
      zone(localZone),
      env(std::move(environment)) {}

// Defined here, where formModel and configModel are complete.
ModelState::~ModelState() = default;

Model::Model(db::SettingsStore& settingsStore, db::AlarmStore& alarmSource,
             scheduler::EventQueue& fired, player::Player& sound, bool client,
             const base::Zone& localZone, Environment environment)
    : ModelState(settingsStore, alarmSource, fired, sound, client, localZone,
                 std::move(environment)) {
  // A partly filled environment (tests) falls back to the real clocks and spawner.
  Environment sys = Environment::System();
  if (!this->env.wallNow) this->env.wallNow = sys.wallNow;
  if (!this->env.monoNow) this->env.monoNow = sys.monoNow;
  if (!this->env.runDetached) this->env.runDetached = sys.runDetached;
  if (!this->env.preflight) this->env.preflight = sys.preflight;
  if (!this->env.notificationsAvailable)
    this->env.notificationsAvailable = sys.notificationsAvailable;
  if (!this->env.storeWork) worker = std::make_unique<StoreWorker>(this->env.storeThread);
  now = this->env.wallNow();
  db::LoadedSettings loaded = store.LoadSettingsNoted();
  settings = loaded.values;
  startSettings = settings;
  // A stored value that is not valid is said once, where the user looks.
  for (const auto& note : loaded.notes) statusMsg += (statusMsg.empty() ? "" : "; ") + note;
}

Model::~Model() = default;

std::unique_ptr<Model> NewModel(db::SettingsStore& store, db::AlarmStore& alarmStore,
                                scheduler::EventQueue& events, player::Player& player,
                                bool clientMode, const base::Zone& zone, Environment env,
                                StartOptions start) {
  auto m =
      std::make_unique<Model>(store, alarmStore, events, player, clientMode, zone, std::move(env));
  if (!start.statusMsg.empty()) {
    m->statusMsg = m->statusMsg.empty() ? start.statusMsg : start.statusMsg + "; " + m->statusMsg;
  }
  m->hostLink = std::move(start.hostLink);
  m->applySettings();
  return m;
}

void Model::ConnectLoop(const std::function<void(Msg)>& send) {
  if (worker) worker->Connect(send);
}

void Model::applySettings() {
  theme = Theme::FromSettings(settings);
}

void Model::storeCall(StoreJob job, std::function<Cmd(Model&)> lost) {
  StoreTask task;
  task.run = [&alarms = alarmStore, job = std::move(job)] {
    auto result = std::make_shared<StoreResult>();
    result->apply = job(alarms);
    return Msg(storeDoneMsg{std::move(result)});
  };
  task.failed = [lost = std::move(lost)](const std::string& cause) {
    auto result = std::make_shared<StoreResult>();
    result->apply = [lost, cause](Model& m) {
      m.statusMsg = "Store call failed: " + cause;
      return lost ? lost(m) : Cmd();
    };
    return Msg(storeDoneMsg{std::move(result)});
  };
  if (env.storeWork) {
    env.storeWork(std::move(task));
  } else {
    worker->Submit(std::move(task));
  }
}

void Model::refreshAlarms() {
  if (!calls.StartListing()) return;
  // After the listing, or after its loss: a reload asked for meanwhile, or the poll's next wait.
  auto next = [](Model& m) {
    if (m.calls.ListingDone()) m.refreshAlarms();
    if (m.calls.TakePollAfterListing()) return pollTick(m.settings.PollSeconds);
    return Cmd();
  };
  storeCall(
      [next](db::AlarmStore& s) {
        return [listing = s.ListAlarmsReport(), next](Model& m) mutable {
          Cmd done = m.takeListing(std::move(listing));
          return Cmd::Batch({std::move(done), next(m)});
        };
      },
      next);
}

void Model::applyChange(int64_t id, bool deleted) {
  // Through the worker even for a removal: a read of this row asked for before it
  // must not bring it back.
  if (deleted) {
    storeCall([id](db::AlarmStore&) {
      return [id](Model& m) {
        dropRow(m.alarms, id);
        return Cmd();
      };
    });
    return;
  }
  storeCall([id](db::AlarmStore& s) {
    return [row = s.GetAlarm(id), id](Model& m) {
      if (row) {
        placeRow(m.alarms, *row);
      } else if (row.error().code() == base::Error::Code::NotFound) {
        dropRow(m.alarms, id);  // deleted since
      } else {
        // A row that cannot be read is reported by a listing, as any other.
        m.refreshAlarms();
      }
      return Cmd();
    };
  });
}

Cmd Model::takeListing(base::Result<db::AlarmListing> listing) {
  // A failed listing keeps what we have; the next success brings it up to date.
  if (!listing) return Cmd();
  // One copy of the rows: the listing's own, with no room to spare.
  alarms = std::move(listing->alarms);
  alarms.shrink_to_fit();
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
  refreshAlarms();
  clockRunning = true;
  clockWake = NextScreenChange(ScreenClockOf(*this), env.wallNow());
  return Cmd::Batch({
      tick(*clockWake),
      listenForAlarms(events),
      clientMode ? pollTick(settings.PollSeconds) : Cmd(),
      preflightCmd(false),
  });
}

Cmd Model::Update(const Msg& msg) {
  return keepClock(std::visit(
      base::Overloaded{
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
            calls.PollAfterListing();
            refreshAlarms();
            return Cmd();
          },
          [&](const eventsClosedMsg&) { return Cmd(); },
          [&](const AlarmsChangedMsg& c) {
            if (!c.id) {
              refreshAlarms();
            } else {
              applyChange(*c.id, c.deleted);
            }
            return Cmd();
          },
          [&](const storeChangedMsg&) {
            refreshAlarms();
            return listenForAlarms(events);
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
            // The worker answers in the order the calls were made, one message each.
            Cmd next = applyResult(*this, d.result);
            if (hostLink) link = hostLink();
            return next;
          },
          [&](const ServerErrorMsg& e) {
            statusMsg = e.text;
            return Cmd();
          },
      },
      msg));
}

Cmd pollTick(int64_t seconds) {
  seconds = std::clamp(seconds, pollRow().min, pollRow().max);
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

Cmd listenForAlarms(scheduler::EventQueue& events) {
  return Cmd::Work([&events] {
    auto event = events.Take();
    // The queue is closed only at shutdown: answer with a message that changes
    // nothing, and start no further listener.
    if (!event) return Msg(eventsClosedMsg{});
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
