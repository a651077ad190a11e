#pragma once
// The seventeen user settings, with their storage keys and defaults.

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace db {

struct Settings {
  int64_t SnoozeMinutes = 5;
  int64_t TimeoutMinutes = 5;
  std::string DefaultSound = "default";
  int64_t BlinkOnMs = 1000;
  int64_t BlinkOffMs = 500;
  std::string ColorClock = "#00FF88";
  std::string ColorAlarm = "#FF4444";
  bool ShowSeconds = true;
  std::string ServerURL;
  std::string ServerPassword;
  std::string APIPassword;
  int64_t PollSeconds = 5;
  bool CrescendoEnabled = false;
  int64_t CrescendoStartPct = 20;
  int64_t CrescendoEndPct = 100;
  int64_t CrescendoDurationS = 60;
  std::string CallbackScript;

  bool operator==(const Settings&) const = default;
};

Settings DefaultSettings();

// Where the settings are kept: the local database (the interface's tests substitute a fake).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Never fails: whatever cannot be read takes its default.
  virtual Settings LoadSettings() = 0;
  // Writes all seventeen values; stops at the first failed write.
  virtual base::Result<void> SaveSettings(const Settings& settings) = 0;
};

}  // namespace db
