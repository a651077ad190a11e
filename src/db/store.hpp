#pragma once
// The SQLite store: alarms, trigger history and settings in one database file.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "base/error.hpp"
#include "db/alarm.hpp"
#include "db/settings.hpp"

namespace db {

class Store final : public AlarmStore, public SettingsStore {
 public:
  // Opens ~/.config/lumo/lumo.db (HOME from the environment). `zone` is the
  // local zone used for the written trigger times.
  static base::Result<std::unique_ptr<Store>> Open(const date::time_zone* zone);
  // Opens (creating) the database at an explicit path; tests and tools use it.
  static base::Result<std::unique_ptr<Store>> OpenPath(const std::filesystem::path& file,
                                                       const date::time_zone* zone);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<void> Close();

  base::Result<std::vector<Alarm>> ListAlarms() override;
  base::Result<Alarm> GetAlarm(int64_t id) override;
  base::Result<int64_t> CreateAlarm(const Alarm& alarm) override;
  base::Result<void> UpdateAlarm(const Alarm& alarm) override;
  base::Result<void> DeleteAlarm(int64_t id) override;
  base::Result<void> ToggleAlarm(int64_t id) override;
  base::Result<void> MarkTriggered(int64_t id) override;

  Settings LoadSettings() override;
  base::Result<void> SaveSettings(const Settings& settings) override;
  std::string GetSetting(std::string_view key, std::string_view fallback);
  base::Result<void> SetSetting(std::string_view key, std::string_view value);

 private:
  Store(sqlite3* db, const date::time_zone* zone) : db_(db), zone_(zone) {}
  base::Result<void> migrate();
  int64_t getSettingInt(std::string_view key, int64_t fallback);

  sqlite3* db_ = nullptr;
  const date::time_zone* zone_;
};

}  // namespace db
