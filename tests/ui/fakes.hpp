#pragma once
// In-memory stand-ins for the interface's collaborators.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/alarm.hpp"
#include "db/settings.hpp"
#include "player/player.hpp"
#include "style/style.hpp"
#include "ui/messages.hpp"

namespace uitest {

// The text without its SGR sequences.
std::string stripSgr(const std::string& s);

// The text cut at every "\n" (a text without one is one line).
std::vector<std::string> lines(const std::string& s);

// Renders in a given colour profile for the length of a test.
struct ProfileGuard {
  explicit ProfileGuard(style::Profile p) : saved(style::CurrentProfile()) { style::SetProfile(p); }
  ~ProfileGuard() { style::SetProfile(saved); }
  style::Profile saved;
};

// An alarm store in memory, ordered like the real one, that can be told to fail.
class FakeAlarmStore : public db::AlarmStore {
 public:
  base::Result<std::vector<db::Alarm>> ListAlarms() override;
  base::Result<db::Alarm> GetAlarm(int64_t id) override;
  base::Result<int64_t> CreateAlarm(const db::Alarm& alarm) override;
  base::Result<void> UpdateAlarm(const db::Alarm& alarm) override;
  base::Result<void> DeleteAlarm(int64_t id) override;
  base::Result<void> ToggleAlarm(int64_t id) override;
  base::Result<void> MarkTriggered(int64_t id) override;
  base::Result<db::AlarmListing> ListAlarmsReport() override;
  std::optional<db::StoreVersion> Version() override;

  // Adds an alarm directly, as if stored earlier; returns its id.
  int64_t Add(db::Alarm alarm);

  std::vector<db::Alarm> alarms;
  int64_t nextID = 1;
  bool failList = false;
  bool failWrites = false;       // create, update, delete, toggle
  std::vector<int64_t> skipped;  // rows each listing reports as unreadable
  std::optional<int64_t> otherChanges = 1;  // of Version(); nullopt: it cannot tell
  std::vector<std::string> calls;  // "list", "create", "update 3", "delete 3", "toggle 3", "version"
};

// Holds the model's store calls (its Environment::storeWork) until the test runs
// them: in the order they were made, each result handed to the model, and the
// calls those results make run too.
class HeldStoreCalls {
 public:
  std::function<ui::Cmd(std::function<ui::Msg()>)> Hook() {
    return [this](std::function<ui::Msg()> call) {
      calls_.push_back(std::move(call));
      return ui::Cmd();
    };
  }
  size_t Pending() const { return calls_.size(); }
  // Runs the oldest held call and returns its message without handing it on.
  ui::Msg RunOne();
  // Runs every held call; `deliver` hands each message to the model.
  void RunAll(const std::function<void(const ui::Msg&)>& deliver);

 private:
  std::deque<std::function<ui::Msg()>> calls_;
};

class FakeSettingsStore : public db::SettingsStore {
 public:
  db::Settings LoadSettings() override { return stored; }
  base::Result<void> SaveSettings(const db::Settings& s) override;

  db::Settings stored;
  bool failSave = false;
  int saves = 0;
};

// Records what the interface asks of the player.
class FakePlayer : public player::Player {
 public:
  void PlayLoopWithCrescendo(const std::string& soundPath,
                             const player::CrescendoConfig& config) override;
  void Stop() override;

  std::vector<std::string> calls;  // "play PATH", "stop"
  player::CrescendoConfig lastConfig;
};

}  // namespace uitest
