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
#include "support/memory_store.hpp"
#include "ui/messages.hpp"
#include "ui/store_worker.hpp"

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

// The shared in-memory alarm store, with what the interface reads besides: the rows a
// listing passed over.
class FakeAlarmStore : public lumo_test::MemoryStore {
 public:
  base::Result<db::AlarmListing> ListAlarmsReport() override;
  base::Result<db::Alarm> ToggleAlarm(int64_t id) override;

  std::vector<int64_t> skipped;  // rows each listing reports as unreadable
  // Called as a listing or a toggle starts, on the caller's thread: a test may
  // throw here, or hold the call.
  std::function<void(const char* op)> onCall;
};

// Holds the model's store calls (its Environment::storeWork) until the test runs
// them: in the order they were made, each result handed to the model, and the
// calls those results make run too.
class HeldStoreCalls {
 public:
  std::function<void(ui::StoreTask)> Hook() {
    return [this](ui::StoreTask task) { calls_.push_back(std::move(task)); };
  }
  size_t Pending() const { return calls_.size(); }
  // Runs the oldest held call and returns its message without handing it on.
  ui::Msg RunOne();
  // Runs every held call; `deliver` hands each message to the model.
  void RunAll(const std::function<void(const ui::Msg&)>& deliver);

 private:
  std::deque<ui::StoreTask> calls_;
};

class FakeSettingsStore : public db::SettingsStore {
 public:
  db::Settings LoadSettings() override { return stored; }
  db::LoadedSettings LoadSettingsNoted() override { return {stored, notes}; }
  base::Result<void> SaveSettings(const db::Settings& s) override;

  db::Settings stored;
  std::vector<std::string> notes;  // what each load says of values it could not take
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
