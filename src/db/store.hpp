#pragma once
// The SQLite store: alarms, trigger history and settings in one database file.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/timezone.hpp"
#include "db/alarm.hpp"
#include "db/last_check.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"

namespace db {

// Safe for concurrent use: one connection, and each operation holds the store's
// lock for the whole of its statement (and the reading of its rows). The listing
// that must not wait has a second connection of its own.
//
// The alarm writes (create, update, delete, toggle, mark) commit in groups: the
// writes waiting at one moment run in one transaction, each with its own result,
// and each call returns only once that transaction is on disk. A write that
// returns before another starts is committed before it.
//
// At open the file is checked for damage, for at most a second. A damaged file
// is opened read-only and left exactly as it is: reads are served as far as the
// file allows, and every write fails with Error::Code::Damaged. Warning() says so.
class Store final : public AlarmStore, public SettingsStore, public LastCheckRecord {
 public:
  // How long a call waits for another connection's lock before it fails with
  // Error::Code::Busy.
  static constexpr std::chrono::milliseconds kLockTimeout{30'000};

  // Opens ~/.config/lumo/lumo.db (HOME from the environment). `zone` is the
  // local zone used for the written trigger times. An existing file open to
  // anyone but its owner is made owner-only: it holds the passwords. Every
  // error names the file and says why, and carries the cause in a few words.
  static base::Result<std::unique_ptr<Store>> Open(base::Zone zone);
  // Opens (creating) the database at an explicit path; tests and tools use it.
  static base::Result<std::unique_ptr<Store>> OpenPath(
      const std::filesystem::path& file, base::Zone zone,
      std::chrono::milliseconds lockTimeout = kLockTimeout);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with an error.
  base::Result<void> Close();

  // What the user should be told about the file, once, from the open: that it is
  // damaged and was opened read-only, or that it could not be checked.
  const std::optional<std::string>& Warning() const { return warning_; }
  // The file was found damaged at open: it is read-only, and writes fail.
  bool Damaged() const { return damaged_; }

  base::Result<std::vector<Alarm>> ListAlarms() override;
  base::Result<AlarmListing> ListAlarmsReport() override;
  // On the second connection, which has no busy handler.
  base::Result<AlarmListing> TryListAlarmsReport() override;
  base::Result<Alarm> GetAlarm(int64_t id) override;
  base::Result<int64_t> CreateAlarm(const Alarm& alarm) override;
  // Counts, inserts and reads the row back in the create's own transaction, so
  // that creates of one group are counted with the ones before them in it, and
  // the caller need not wait for the next group's commit to read it.
  base::Result<LimitedCreate> CreateAlarmWithin(const Alarm& alarm, size_t limit) override;
  base::Result<void> UpdateAlarm(const Alarm& alarm) override;
  base::Result<void> DeleteAlarm(int64_t id) override;
  base::Result<Alarm> ToggleAlarm(int64_t id) override;
  base::Result<void> MarkTriggered(int64_t id) override;
  base::Result<size_t> CountAlarms() override;
  std::optional<StoreVersion> Version() override;
  std::optional<StoreVersion> QuickVersion() override;

  // How the group commit stands: whether a group is being committed, and how
  // many writes wait for the next one. Tests use it to form a group.
  struct WriteQueue {
    bool committing = false;
    size_t waiting = 0;
  };
  WriteQueue WriteQueueNow();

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
      : db_(std::move(db)), file_(std::move(file)), zone_(std::move(zone)) {}
  base::Result<void> migrate();
  // The error of the call that just failed on `conn` (the store's connection when
  // none is given), naming the file and, where the file system is the cause,
  // saying why; Code::Damaged for a write refused by a damaged file.
  base::Error failure(const base::Error& e, sqlite3* conn = nullptr) const;
  base::Error named(const base::Error& e) const { return e.Wrap(file_.string()); }
  // The write refused on a damaged file, named.
  base::Error damagedError() const;
  // Reads every alarm with the statement given, which is reset afterwards.
  base::Result<AlarmListing> listWith(sql::Statement& stmt, sqlite3* conn);
  // GetAlarm with the lock already held.
  base::Result<Alarm> getAlarmLocked(int64_t id);
  base::Result<Alarm> readAlarm(const sql::Statement& stmt);

  // A write waiting for its group's commit. `run` does its statements, under the
  // lock, inside the group's transaction; what it returns is its own result,
  // which the commit's failure replaces.
  struct Write {
    std::function<base::Result<void>()> run;
    std::optional<base::Error> error;
    // One statement that changes the file: alone in its group, it runs as its own
    // transaction, which spares a lone write the statements that open and commit one.
    bool oneStatement = true;
    int64_t counted = 0;  // what it changed the number of alarms by, once committed
    bool done = false;    // under queueMu_
  };
  // Queues the write and returns once its group is committed (or has failed):
  // the first writer that finds no commit under way commits every write queued.
  base::Result<void> commitWrite(Write& write);
  // Runs and commits the group; under the lock.
  void commitGroup(const std::vector<Write*>& group);
  // SELECT COUNT(*) of the alarms, under the lock already held.
  base::Result<int64_t> countRows();
  // The number of alarms as the open transaction sees it; under the lock.
  base::Result<int64_t> countInTransaction();
  // Runs a kept statement, bound to the arguments, that yields no rows, under the
  // lock; the number of rows changed.
  template <class... Args>
  base::Result<int64_t> runKept(std::optional<sql::Statement>& slot, std::string_view sql,
                                const Args&... args);

  std::mutex queueMu_;  // never held while waiting for mu_
  std::condition_variable queueCv_;
  std::vector<Write*> queue_;  // in the order the writes came
  bool committing_ = false;    // a writer is committing a group

  std::mutex mu_;
  // Declared before the connections, so that it closes after them even when a
  // Close failed: closing any descriptor of the file drops the process's locks on it.
  base::UniqueFd watchFd_;  // the file, opened to look at it
  sql::Connection db_;
  // Statements asked for often are prepared once on `conn`, into their slot, for
  // preparing costs more than running them; called with that connection's lock
  // held. Finalized before the connection closes.
  base::Result<sql::Statement*> keptStatement(sqlite3* conn, std::optional<sql::Statement>& slot,
                                              std::string_view sql);
  std::optional<sql::Statement> listStmt_;
  std::optional<sql::Statement> getStmt_, insertStmt_, updateStmt_, deleteStmt_, toggleStmt_,
      markStmt_, historyStmt_, beginStmt_, commitStmt_, countStmt_;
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
  // SQLite's count of other connections' commits, under the lock; nothing when it cannot tell.
  std::optional<int64_t> othersCommits();
  // The number of alarms as last counted and kept up by this store's own writes,
  // and the others' commits when it was counted.
  std::optional<int64_t> count_;
  // What the writes run so far in the open transaction changed the count by.
  int64_t uncommittedCount_ = 0;
  int64_t countOthers_ = 0;
  std::optional<int64_t> othersAsked_;  // the last data_version SQLite gave
  FileLook askedLook_;                  // the file when it was asked
  bool askedSettled_ = false;           // and its last write long past by then
  bool walFile_ = false;                // the file kept a write-ahead log when last asked

  // The second connection, for TryListAlarmsReport: opened at its first use, without
  // a busy handler, so that another process's lock fails it at once. Under tryMu_,
  // which is never held while waiting for mu_.
  std::mutex tryMu_;
  sql::Connection tryDb_;
  std::optional<sql::Statement> tryListStmt_;
  bool closed_ = false;  // Close has run; the second connection is not opened again

  const std::filesystem::path file_;
  base::Zone zone_;
  bool damaged_ = false;                // set at open only
  std::optional<std::string> warning_;  // set at open only
};

}  // namespace db
