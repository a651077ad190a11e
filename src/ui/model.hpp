#pragma once
// The interface's model: everything the screen shows and the interface remembers.
// One Model object is changed in place by Update, one message at a time, on the UI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "base/timezone.hpp"
#include "db/alarm.hpp"
#include "db/host_link.hpp"
#include "db/settings.hpp"
#include "scheduler/ring_text.hpp"
#include "scheduler/scheduler.hpp"
#include "ui/layout.hpp"
#include "ui/messages.hpp"
#include "ui/store_calls.hpp"
#include "ui/store_worker.hpp"
#include "ui/theme.hpp"

namespace player {
class Player;
class Notification;
}  // namespace player

namespace ui {

class formModel;
class configModel;
class Model;

enum viewMode : int {
  modeList = 0,
  modeForm = 1,
  modeConfirmDelete = 2,
  modeConfig = 3,
};

// Where the model reads the time, starts the callback script and asks about the
// sound system; tests replace these.
struct Environment {
  std::function<std::chrono::system_clock::time_point()> wallNow;
  std::function<std::chrono::steady_clock::time_point()> monoNow;
  // Starts a program with this argument vector and never waits for it; one that is
  // still running after a minute is ended.
  std::function<void(std::vector<std::string>)> runDetached;
  // The first audio warning for this default sound, or nothing. Runs on a worker.
  std::function<std::optional<std::string>(const std::string&)> preflight;
  // Whether desktop notifications can be shown.
  std::function<bool()> notificationsAvailable;
  // Takes the store calls in place of the model's own worker: tests hold the
  // calls and run them when they choose. Empty: the StoreWorker runs them.
  std::function<void(StoreTask)> storeWork;
  // How the StoreWorker starts its thread (tests make it fail).
  StoreWorker::StartThread storeThread;

  static Environment System();
};

// A store call's outcome, applied to the model on the UI thread.
struct StoreResult {
  std::function<Cmd(Model&)> apply;
};

// What the program knows at start that the model shows.
struct StartOptions {
  // Said once on the status line at start (a TZ that names no zone).
  std::string statusMsg;
  // Client mode: how the host answered the last call (anyone's), for the tag.
  std::function<db::HostLink()> hostLink;
};

// What the model holds, in the order of the design. Views and tests read it
// through Model::State(); only the model's own operations change it, on the UI
// thread, one message at a time.
struct ModelState {
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  ModelState(db::SettingsStore& settingsStore, db::AlarmStore& alarmSource,
             scheduler::EventQueue& fired, player::Player& sound, bool client,
             const base::Zone& localZone, Environment environment);
  ~ModelState();
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  // The screen and its pieces, drawn from the state alone (view.cpp).
  std::string View() const;
  std::string renderAlarmList() const;
  // The list as lines, with the cursor row as the line to keep in view.
  ScrollBlock alarmListBlock() const;
  std::string renderHelp() const;

  db::SettingsStore& store;
  db::AlarmStore& alarmStore;
  scheduler::EventQueue& events;  // the scheduler's fired alarms
  player::Player& player;
  bool clientMode;
  std::vector<db::Alarm> alarms;
  int64_t cursor = 0;
  viewMode mode = modeList;
  int64_t width = 0;
  int64_t height = 0;
  WallTime now{};
  std::optional<db::Alarm> firingAlarm;
  bool firingBlink = false;
  MonoTime firingStart{};
  int64_t snoozeCount = 0;
  WallTime snoozeUntil{};  // the epoch means none
  std::string snoozeName;
  std::unique_ptr<formModel> form;
  std::unique_ptr<configModel> config;
  db::Settings settings;
  Theme theme;  // built from the settings by applySettings
  std::string statusMsg;

  // The latest audio check; older answers are dropped.
  uint64_t preflightSeq = 0;
  // The running firing's desktop notification, and the number of the firing it belongs to.
  std::shared_ptr<player::Notification> notification;
  uint64_t notificationSeq = 0;

  // The alarm the delete question names, from the question until its answer.
  int64_t deleteID = 0;
  std::string deleteName;

  // The settings the program started with: the server settings among them are
  // the ones in use until the next start.
  db::Settings startSettings;
  // Client mode: how the host answered the last call (anyone's), for the tag.
  std::function<db::HostLink()> hostLink;
  db::HostLink link;
  // The rows the last listing could not read.
  std::vector<int64_t> unreadable;
  // Each opened form gets the next number, so that a save's result finds the
  // form it came from, or finds it gone.
  uint64_t formNumber = 0;
  StoreCalls calls;
  // Runs the store calls unless the environment takes them.
  std::unique_ptr<StoreWorker> worker;

  base::Zone zone;
  Environment env;

  // Whether an alarm can never ring, remembered across frames (a cache, no state).
  mutable scheduler::NeverRingsMemo neverRings{zone};
  // The screen's sections as last placed, for the next frame (a cache, no state).
  mutable PlacedSections placedSections;

  // The clock sleeps until the screen can next change (wake.cpp): whether it has
  // started (Init), and the instant its one pending wake-up is armed for.
  bool clockRunning = false;
  std::optional<WallTime> clockWake;
};

class Model : private ModelState {
 public:
  using ModelState::MonoTime;
  using ModelState::WallTime;

  Model(db::SettingsStore& settingsStore, db::AlarmStore& alarmSource, scheduler::EventQueue& fired,
        player::Player& sound, bool client, const base::Zone& localZone, Environment environment);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The framework's three operations.
  Cmd Init();
  Cmd Update(const Msg& msg);
  using ModelState::View;

  // What the model holds, for reading.
  const ModelState& State() const { return *this; }

  // The loop's sender, where the store worker delivers its messages; calls
  // made before this wait for it.
  void ConnectLoop(const std::function<void(Msg)>& send);

  // Pieces of the screen.
  using ModelState::alarmListBlock;
  using ModelState::renderAlarmList;
  using ModelState::renderHelp;

  // For the way out: the notification ended, the sound stopped, the volume given back.
  void endForExit();

 private:
  // The key handling (keys.cpp) is the model's own.
  friend struct KeyActions;
  friend Cmd handleKey(Model& m, const std::string& key);
  friend std::unique_ptr<Model> NewModel(db::SettingsStore&, db::AlarmStore&,
                                         scheduler::EventQueue&, player::Player&, bool,
                                         const base::Zone&, Environment, StartOptions);

  void applySettings();
  // Reloads the list off the UI thread (folded, see StoreCalls::StartListing).
  void refreshAlarms();
  // One alarm created, changed or deleted elsewhere: that row alone is read and put in place.
  void applyChange(int64_t id, bool deleted);

  // Every store call of the interface goes through here, and never waits. `job`
  // runs on the store worker, after every call made before it; what it returns
  // is applied on the UI thread, in the same order, and may return a command.
  // A call that cannot run or throws says so on the status line, then `lost`
  // tidies what the call had left out.
  using StoreJob = std::function<std::function<Cmd(Model&)>(db::AlarmStore&)>;
  void storeCall(StoreJob job, std::function<Cmd(Model&)> lost = {});
  // A listing's result: the list, the report of unreadable rows, the host's state.
  // Taken by value: a listing of the caller's own is moved in, not copied.
  Cmd takeListing(base::Result<db::AlarmListing> listing);
  // Returns cmd together with the clock's wake-up, moved if the screen's next change moved.
  Cmd keepClock(Cmd cmd);

  // Firing. startFiring gives the command that waits for the desktop notification's answer.
  Cmd startFiring(const db::Alarm& alarm);
  void runCallback(const std::string& event, const std::string& alarmName);
  std::chrono::minutes snoozeDuration() const;
  std::chrono::minutes autoTimeoutDuration() const;
  // The firing keys and the auto-dismiss; each does nothing while no alarm fires.
  void dismiss();
  Cmd snooze();
  void autoDismiss();
  // Alarms lost while nothing checked: the status line and the script are told.
  void reportMissed(const std::vector<scheduler::MissedAlarm>& missed);

  // The audio check on a worker; its result comes back as preflightMsg.
  Cmd preflightCmd(bool afterSave);
  // Tells the desktop about an alarm that was missed (no actions).
  void notifyMissed(const std::string& name, const std::string& minuteText);
  // Ends the firing's desktop notification, if there is one.
  void endNotification();
};

// Loads the settings and builds the theme from them.
std::unique_ptr<Model> NewModel(db::SettingsStore& store, db::AlarmStore& alarmStore,
                                scheduler::EventQueue& events, player::Player& player,
                                bool clientMode, const base::Zone& zone,
                                Environment env = Environment::System(), StartOptions start = {});

// Key handling by mode; returns the quit, suspend or snooze command, or none.
Cmd handleKey(Model& m, const std::string& key);

// Commands.
// The clock's wake-up at `at`; arming it again replaces the one still pending.
Cmd tick(std::chrono::system_clock::time_point at);
Cmd pollTick(int64_t seconds);
// "1 alarm could not be read (id 7)", "3 alarms could not be read (ids 7, 9, 12)".
std::string UnreadableText(const std::vector<int64_t>& ids);
// The mode tag: "[Local]", "[Client: URL]" or "[Client: URL · what is wrong]".
std::string ModeTag(bool clientMode, const std::string& url, const db::HostLink& link);
Cmd listenForAlarms(scheduler::EventQueue& events);
Cmd snoozeCmd(const db::Alarm& alarm, std::chrono::milliseconds duration);
Cmd autoTimeoutCmd(std::chrono::milliseconds duration);

}  // namespace ui
