#pragma once
// The SQLite store: alarms, trigger history and settings in one database file.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/error.hpp"
#include "base/timezone.hpp"
#include "db/alarm.hpp"
#include "db/last_check.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"

namespace db {

// Safe for concurrent use: one connection, and each operation holds the store's
// lock for the whole of its statement (and the reading of its rows).
class Store final : public AlarmStore, public SettingsStore, public LastCheckRecord {
 public:
  // Opens ~/.config/lumo/lumo.db (HOME from the environment). `zone` is the
  // local zone used for the written trigger times. An existing file open to
  // anyone but its owner is made owner-only: it holds the passwords. Every
  // error names the file and says why.
  static base::Result<std::unique_ptr<Store>> Open(base::Zone zone);
  // Opens (creating) the database at an explicit path; tests and tools use it.
  static base::Result<std::unique_ptr<Store>> OpenPath(const std::filesystem::path& file,
                                                       base::Zone zone);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with an error.
  base::Result<void> Close();

  base::Result<std::vector<Alarm>> ListAlarms() override;
  base::Result<AlarmListing> ListAlarmsReport() override;
  base::Result<Alarm> GetAlarm(int64_t id) override;
  base::Result<int64_t> CreateAlarm(const Alarm& alarm) override;
  base::Result<void> UpdateAlarm(const Alarm& alarm) override;
  base::Result<void> DeleteAlarm(int64_t id) override;
  base::Result<Alarm> ToggleAlarm(int64_t id) override;
  base::Result<void> MarkTriggered(int64_t id) override;
  base::Result<size_t> CountAlarms() override;
  std::optional<StoreVersion> Version() override;
  std::optional<StoreVersion> QuickVersion() override;

  Settings LoadSettings() override;
  LoadedSettings LoadSettingsNoted() override;
  base::Result<void> SaveSettings(const Settings& settings) override;
  std::string GetSetting(std::string_view key, std::string_view fallback);
  base::Result<void> SetSetting(std::string_view key, std::string_view value);

  // A row of the settings table that no settings operation reads or writes.
  std::optional<TimePoint> LoadLastCheck() override;
  base::Result<void> SaveLastCheck(TimePoint minute) override;

 private:
  Store(sql::Connection db, std::filesystem::path file, base::Zone zone)
      : db_(std::move(db)), file_(std::move(file)), zone_(zone) {}
  base::Result<void> migrate();
  // The connection's error for `rc`, naming the file and, where the file
  // system is the cause, why.
  base::Error failure(const base::Error& e) const;
  base::Error named(const base::Error& e) const { return e.Wrap(file_.string()); }
  // GetAlarm with the lock already held.
  base::Result<Alarm> getAlarmLocked(int64_t id);
  // Runs one statement that yields no rows, under the lock; the number of rows changed.
  template <class... Args>
  base::Result<int64_t> execute(std::string_view sql, const Args&... args);
  // The same with the lock already held.
  template <class... Args>
  base::Result<int64_t> executeLocked(std::string_view sql, const Args&... args);
  base::Result<Alarm> readAlarm(const sql::Statement& stmt);

  std::mutex mu_;
  sql::Connection db_;
  // Statements asked for often are prepared once, into their slot, for preparing
  // costs more than running them; called with the lock held. Finalized before the
  // connection closes.
  base::Result<sql::Statement*> keptStatement(std::optional<sql::Statement>& slot,
                                              std::string_view sql);
  std::optional<sql::Statement> listStmt_;
  // Version() asks SQLite only when the file may have been written since it last
  // did; what it found then, and how the file looked.
  struct FileLook {
    bool ok = false;  // the file could be looked at, and keeps no write-ahead log
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
  };
  FileLook lookAtFile() const;
  // The version as the file's look tells it, without asking SQLite; nothing
  // when SQLite has to be asked. Called with the lock held.
  std::optional<StoreVersion> versionByLook(const FileLook& look) const;
  std::optional<sql::Statement> versionStmt_;
  std::optional<int64_t> othersAsked_;  // the last data_version SQLite gave
  FileLook askedLook_;                  // the file when it was asked
  bool askedSettled_ = false;           // and its last write long past by then
  bool walFile_ = false;                // the file kept a write-ahead log when last asked
  int watchFd_ = -1;                    // the file, opened to look at it
  const std::filesystem::path file_;
  base::Zone zone_;
};

}  // namespace db
