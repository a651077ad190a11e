#include "db/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "db/time_text.hpp"

namespace db {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS alarms (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    time TEXT DEFAULT '',
    trigger TEXT NOT NULL,
    sound_path TEXT NOT NULL DEFAULT 'default',
    enabled BOOLEAN DEFAULT 1,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    last_triggered TIMESTAMP,
    snooze_count INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS alarm_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    alarm_id INTEGER,
    triggered_at TIMESTAMP,
    dismissed_at TIMESTAMP,
    snoozed_count INTEGER DEFAULT 0,
    FOREIGN KEY (alarm_id) REFERENCES alarms(id)
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
)";

constexpr std::string_view kColumns =
    "SELECT id, name, description, time, trigger, sound_path, enabled, "
    "created_at, updated_at, last_triggered, snooze_count ";

const std::string kListSql = std::string(kColumns) + "FROM alarms ORDER BY time ASC, name ASC";
const std::string kGetSql = std::string(kColumns) + "FROM alarms WHERE id = ?";
constexpr std::string_view kInsertSql =
    "INSERT INTO alarms (name, description, time, trigger, sound_path, enabled) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateSql =
    "UPDATE alarms SET name=?, description=?, time=?, trigger=?, sound_path=?, "
    "enabled=?, updated_at=CURRENT_TIMESTAMP "
    "WHERE id=?";
constexpr std::string_view kDeleteSql = "DELETE FROM alarms WHERE id=?";
constexpr std::string_view kToggleSql =
    "UPDATE alarms SET enabled = NOT enabled, updated_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr std::string_view kMarkSql =
    "UPDATE alarms SET last_triggered = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr std::string_view kHistorySql =
    "INSERT INTO alarm_history (alarm_id, triggered_at) VALUES (?, ?)";

// The check for damage at open may delay the start by this much at most; a
// larger file goes unchecked rather than keep the user waiting.
constexpr std::chrono::milliseconds kCheckLimit{1000};

const char* const kColumnNames[] = {"id",         "name",           "description", "time",
                                    "trigger",    "sound_path",     "enabled",     "created_at",
                                    "updated_at", "last_triggered", "snooze_count"};

base::Error closedError() {
  return base::Error("database is closed").WithCause("database is closed");
}

base::Error notFound(std::string message) {
  return base::Error(std::move(message), base::Error::Code::NotFound).WithCause("no such alarm");
}

// The file system's own words for errno, lower case as in the rest of our messages.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why the database file cannot be opened or written, as far as the file system
// tells: SQLite's own word for it ("unable to open database file") says nothing
// of the cause, and its errno is often that of a later fallback attempt.
std::string fileCause(const std::filesystem::path& file, int sysErr) {
  const std::filesystem::path dir = file.parent_path();
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (::access(file.c_str(), R_OK) != 0) return "permission denied (the file is not readable)";
    if (::access(file.c_str(), W_OK) != 0) {
      return errno == EROFS ? "read-only file system"
                            : "permission denied (the file is not writable)";
    }
    // The journal beside the file must be creatable for every write.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return errno == EROFS ? "read-only file system"
                            : "permission denied (the directory is not writable)";
    }
  } else if (errno == ENOENT) {
    if (::stat(dir.c_str(), &st) != 0) return "no such directory";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return errno == EROFS ? "read-only file system"
                            : "permission denied (the directory is not writable)";
    }
  } else {
    return errnoText(errno);
  }
  if (sysErr != 0) return errnoText(sysErr);
  return {};
}

// Makes every missing directory of `dir` with 0755; existing ones keep their bits.
base::Result<void> makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return base::Fail(base::Error::FromErrno("mkdir " + prefix.string(), ENOTDIR));
    }
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::FromErrno("mkdir " + prefix.string()));
    }
  }
  return {};
}

// A column that should hold a time text.
base::Result<TimePoint> readTime(const sql::Statement& stmt, int col) {
  int type = stmt.ColumnType(col);
  if (type != SQLITE_TEXT) {
    return base::Fail(fmt::format("column {} holds no time text", kColumnNames[col]));
  }
  std::string text = stmt.ColumnText(col);
  if (auto t = ParseStoredTime(text)) return *t;
  constexpr size_t kShown = 64;
  std::string head = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  return base::Fail(
      fmt::format("column {} holds an unreadable time text \"{}\"", kColumnNames[col], head));
}

// A column that holds a time text or NULL (nullopt).
base::Result<std::optional<TimePoint>> readNullableTime(const sql::Statement& stmt, int col) {
  if (stmt.ColumnType(col) == SQLITE_NULL) return std::nullopt;
  auto t = readTime(stmt, col);
  if (!t) return base::Fail(t.error());
  return *t;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(base::Zone zone) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Fail(base::Error("HOME is not set").Wrap("get home dir"));
  }
  std::filesystem::path dir = std::filesystem::path(home) / ".config" / "lumo";
  if (auto r = makeDirs(dir); !r) return base::Fail(r.error().Wrap("create config dir"));
  return OpenPath(dir / "lumo.db", std::move(zone));
}

namespace {

// Opens a connection to the file with the given flags; a failure names the file
// and says why.
base::Result<sql::Connection> openConnection(const std::filesystem::path& path, int flags,
                                             std::chrono::milliseconds lockTimeout) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI, nullptr);
  sql::Connection conn(raw);
  if (rc != SQLITE_OK) {
    base::Error err = sql::LastError(raw, rc);
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
      // SQLite's text says only that it could not; say why, in its place.
      std::string why = fileCause(path, raw != nullptr ? sqlite3_system_errno(raw) : 0);
      if (!why.empty()) err = base::Error(why, err.code()).WithCause(why);
    }
    return base::Fail(err.Wrap(path.string()));
  }
  // None at all for a connection that must not wait.
  if (lockTimeout.count() > 0) {
    sqlite3_busy_timeout(conn.get(), static_cast<int>(lockTimeout.count()));
  }
  return conn;
}

// Interrupts the connection's statement once `limit` has passed, unless stopped
// first. SQLite's progress handler is not called while it walks the file's
// trees, which is most of a check; an interrupt is seen there too.
class Watchdog {
 public:
  Watchdog(sqlite3* db, std::chrono::milliseconds limit)
      : thread_([this, db, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return stopped_; })) {
            fired_ = true;
            sqlite3_interrupt(db);
          }
        }) {}
  ~Watchdog() { (void)Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the watch; whether it had fired.
  bool Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: it starts once the rest is ready
};

struct Check {
  enum Outcome {
    Sound,
    Damaged,  // `text` is the cause
    Skipped,  // `text` is why
    Failed,   // the file could not be read at all; opening it goes on to say why
  } outcome = Sound;
  std::string text;
};

// The first line of SQLite's first finding, without the heading it puts before
// the findings of an attached database.
std::string firstFinding(std::string text) {
  constexpr std::string_view kHeading = "*** in database main ***\n";
  if (text.starts_with(kHeading)) text.erase(0, kHeading.size());
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  constexpr size_t kShown = 160;
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

// PRAGMA quick_check, bounded by kCheckLimit: it reads every page of the file.
Check checkFile(sqlite3* db, std::chrono::milliseconds lockTimeout) {
  // Another program's lock ends the check too, within the same limit.
  sqlite3_busy_timeout(db, static_cast<int>(kCheckLimit.count()));
  Check check;
  int rc = SQLITE_OK;
  std::string found;
  bool fired = false;
  try {
    Watchdog watch(db, kCheckLimit);
    auto stmt = sql::Statement::Prepare(db, "PRAGMA quick_check");
    if (stmt) {
      auto row = stmt->Step();
      if (row && *row) found = stmt->ColumnText(0);
      if (!row) rc = sqlite3_errcode(db);
    } else {
      rc = sqlite3_errcode(db);
    }
    fired = watch.Stop();
  } catch (const std::system_error&) {
    // No thread for the watch: an unbounded check could hold the start up.
    check = {Check::Skipped, "no thread to time the check"};
  }
  sqlite3_busy_timeout(db, lockTimeout.count() > 0 ? static_cast<int>(lockTimeout.count()) : 0);
  if (check.outcome == Check::Skipped) return check;

  // An interrupted walk skips the pages it had not reached and may then report
  // them as lost: its findings are not to be trusted.
  if (fired || (rc & 0xff) == SQLITE_INTERRUPT) {
    return {Check::Skipped, fmt::format("the check took over {} s", kCheckLimit.count() / 1000)};
  }
  switch (rc & 0xff) {
    case SQLITE_OK:
      break;
    case SQLITE_BUSY:
      return {Check::Skipped, "another program held the database"};
    case SQLITE_CORRUPT:
      return {Check::Damaged, firstFinding(sqlite3_errmsg(db))};
    default:
      return {Check::Failed, {}};
  }
  if (found == "ok") return {};
  if (found.empty()) return {Check::Damaged, "the check found no answer"};
  return {Check::Damaged, firstFinding(found)};
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::OpenPath(const std::filesystem::path& file,
                                                     base::Zone zone,
                                                     std::chrono::milliseconds lockTimeout) {
  // An absolute name can never be taken for a "file:" URI.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(file, ec);
  if (ec) return base::Fail(base::Error(ec.message()).Wrap("open database"));

  // Create the file owner-only before SQLite sees it: its journal takes the
  // same bits. A failure here shows up below, when SQLite opens the file.
  base::UniqueFd made(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));

  auto conn = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, lockTimeout);
  if (!conn) return base::Fail(conn.error());

  const Check check = checkFile(conn->get(), lockTimeout);
  std::optional<std::string> warning;
  if (check.outcome == Check::Damaged) {
    // Nothing more may be written to it, the mode bits included: what is left
    // is the user's to copy away.
    conn->reset();
    conn = openConnection(path, SQLITE_OPEN_READONLY, lockTimeout);
    if (!conn) return base::Fail(conn.error());
    warning = fmt::format(
        "Database {} is damaged ({}); lumo opened it read-only; copy it away and start again",
        path.string(), check.text);
  } else {
    if (check.outcome == Check::Skipped) {
      warning =
          fmt::format("Database {} was not checked for damage ({})", path.string(), check.text);
    }
    // An existing file open to others is narrowed: it holds the passwords.
    struct stat st {};
    if (made && ::fstat(made.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777 & ~mode_t{0600}) != 0) {
      // Not fatal: a file we do not own still opens, as before.
      (void)::fchmod(made.get(), 0600);
    }
  }
  // No lock is held between statements, so this close drops none.
  made.reset();

  std::unique_ptr<Store> store(new Store(std::move(*conn), path, std::move(zone)));
  store->damaged_ = check.outcome == Check::Damaged;
  store->warning_ = std::move(warning);
  // Watched for writes by others (Version). Closed only after the connection: closing
  // any descriptor of the file would drop the process's locks on it.
  store->watchFd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (store->damaged_) return store;
  if (auto r = store->migrate(); !r) {
    (void)store->Close();
    return base::Fail(r.error().Wrap("migrate"));
  }
  return store;
}

Store::~Store() {
  // A destructor has no one to report to; a failed close has already let the handle go.
  (void)Close();
}

base::Result<void> Store::Close() {
  std::lock_guard lock(mu_);
  {
    std::lock_guard tryLock(tryMu_);
    closed_ = true;
    tryListStmt_.reset();
    // Only reads run on it, and its statement is finalized: it closes at once.
    tryDb_.reset();
  }
  if (!db_) return {};
  for (auto* kept :
       {&listStmt_, &versionStmt_, &getStmt_, &insertStmt_, &updateStmt_, &deleteStmt_,
        &toggleStmt_, &markStmt_, &historyStmt_, &beginStmt_, &commitStmt_, &countStmt_}) {
    kept->reset();
  }
  int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) {
    // Every statement is finalized by now (the kept ones just above), so this is
    // unexpected; let the handle go when its last use ends.
    base::Error err = sql::LastError(db_.get(), rc);
    db_.reset();
    return base::Fail(err);  // the watching descriptor stays: the file may still be locked
  }
  (void)db_.release();  // NOLINT(bugprone-unused-return-value): closed just above
  watchFd_.reset();
  return {};
}

base::Error Store::damagedError() const {
  return named(
      base::Error("the database is damaged and was opened read-only", base::Error::Code::Damaged)
          .WithCause("database is damaged (opened read-only)"));
}

base::Error Store::failure(const base::Error& e, sqlite3* conn) const {
  // Called under the lock, right after the failing call, so the connection's
  // code is that failure's.
  if (conn == nullptr) conn = db_.get();
  base::Error err = e;
  if (conn != nullptr) {
    const int code = sqlite3_errcode(conn) & 0xff;
    // A write that reached the read-only connection of a damaged file.
    if (damaged_ && code == SQLITE_READONLY) return damagedError();
    switch (code) {
      case SQLITE_CANTOPEN:
      case SQLITE_READONLY:
      case SQLITE_PERM:
      case SQLITE_IOERR:
        if (std::string why = fileCause(file_, sqlite3_system_errno(conn)); !why.empty()) {
          err = base::Error(e.message() + ": " + why, e.code()).WithCause(why);
        }
        break;
      default:
        break;
    }
  }
  return named(err);
}

base::Result<void> Store::migrate() {
  std::lock_guard lock(mu_);
  if (auto r = sql::Exec(db_.get(), kSchema); !r) return base::Fail(failure(r.error()));
  return {};
}

template <class... Args>
base::Result<int64_t> Store::runKept(std::optional<sql::Statement>& slot, std::string_view sql,
                                     const Args&... args) {
  auto kept = keptStatement(db_.get(), slot, sql);
  if (!kept) return base::Fail(failure(kept.error()));
  sql::Statement& stmt = **kept;
  const sql::ResetOnExit reset(stmt);
  if (auto r = stmt.BindAll(args...); !r) return base::Fail(failure(r.error()));
  if (auto r = stmt.Run(); !r) return base::Fail(failure(r.error()));
  return sqlite3_changes64(db_.get());
}

base::Result<Alarm> Store::readAlarm(const sql::Statement& stmt) {
  // What is wrong with the row; the caller says which row it was.
  auto fail = [](const base::Error& e) { return base::Fail(e); };
  Alarm a;
  if (stmt.ColumnType(0) != SQLITE_INTEGER) return fail(base::Error("column id is no integer"));
  a.ID = stmt.ColumnInt(0);

  std::string* texts[] = {&a.Name, &a.Description, &a.Time, &a.Trigger, &a.SoundPath};
  for (int col = 1; col <= 5; ++col) {
    int type = stmt.ColumnType(col);
    if (type == SQLITE_NULL) {
      return fail(base::Error(fmt::format("column {} is NULL", kColumnNames[col])));
    }
    *texts[col - 1] = stmt.ColumnText(col);
  }

  if (stmt.ColumnType(6) != SQLITE_INTEGER || (stmt.ColumnInt(6) != 0 && stmt.ColumnInt(6) != 1)) {
    return fail(base::Error("column enabled holds neither 1 nor 0"));
  }
  a.Enabled = stmt.ColumnInt(6) == 1;

  auto created = readTime(stmt, 7);
  if (!created) return fail(created.error());
  a.CreatedAt = *created;
  auto updated = readTime(stmt, 8);
  if (!updated) return fail(updated.error());
  a.UpdatedAt = *updated;
  auto last = readNullableTime(stmt, 9);
  if (!last) return fail(last.error());
  a.LastTriggered = *last;

  if (stmt.ColumnType(10) != SQLITE_INTEGER) {
    return fail(base::Error("column snooze_count is no integer"));
  }
  a.SnoozeCount = stmt.ColumnInt(10);
  return a;
}

base::Result<std::vector<Alarm>> Store::ListAlarms() {
  auto listing = ListAlarmsReport();
  if (!listing) return base::Fail(listing.error());
  return std::move(listing->alarms);
}

base::Result<AlarmListing> Store::ListAlarmsReport() {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail(named(closedError()));
  auto kept = keptStatement(db_.get(), listStmt_, kListSql);
  if (!kept) return base::Fail(failure(kept.error()));
  return listWith(**kept, db_.get());
}

base::Result<AlarmListing> Store::TryListAlarmsReport() {
  // Not under mu_: a thread of this process waiting there for another process's
  // lock would hold this call up just the same.
  std::lock_guard lock(tryMu_);
  if (closed_) return base::Fail(named(closedError()));
  if (!tryDb_) {
    // No busy handler, so that a lock held elsewhere fails the call at once; read
    // and write like the store's connection, so that it can put back what a
    // writer that died left half done.
    const int flags = damaged_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    auto conn = openConnection(file_, flags, std::chrono::milliseconds{0});
    if (!conn) return base::Fail(conn.error());
    tryDb_ = std::move(*conn);
  }
  auto kept = keptStatement(tryDb_.get(), tryListStmt_, kListSql);
  if (!kept) return base::Fail(failure(kept.error(), tryDb_.get()));
  return listWith(**kept, tryDb_.get());
}

base::Result<AlarmListing> Store::listWith(sql::Statement& stmt, sqlite3* conn) {
  const sql::ResetOnExit reset(stmt);
  AlarmListing listing;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return base::Fail(failure(row.error(), conn));
    if (!*row) break;
    // One row that cannot be read must not take every other alarm down with
    // it; it is left in the file as it is, for its owner to repair.
    if (auto alarm = readAlarm(stmt)) {
      listing.alarms.push_back(std::move(*alarm));
    } else {
      listing.skipped.push_back(stmt.ColumnInt(0));
    }
  }
  return listing;
}

base::Result<size_t> Store::CountAlarms() {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail(named(closedError()));
  // Counting walks the whole table, and every create through the API asks: the
  // count is kept up by this store's writes, and counted again only after
  // another program's.
  const std::optional<int64_t> others = othersCommits();
  if (count_ && others && *others == countOthers_) return static_cast<size_t>(*count_);
  auto n = countRows();
  if (!n) return base::Fail(n.error());
  count_.reset();
  if (others) {
    count_ = *n;
    countOthers_ = *others;
  }
  return static_cast<size_t>(*n);
}

base::Result<int64_t> Store::countRows() {
  auto kept = keptStatement(db_.get(), countStmt_, "SELECT COUNT(*) FROM alarms");
  if (!kept) return base::Fail(failure(kept.error()));
  sql::Statement& stmt = **kept;
  const sql::ResetOnExit reset(stmt);
  auto row = stmt.Step();
  if (!row) return base::Fail(failure(row.error()));
  return *row ? stmt.ColumnInt(0) : 0;
}

std::optional<int64_t> Store::othersCommits() {
  auto kept = keptStatement(db_.get(), versionStmt_, "PRAGMA data_version");
  if (!kept) return std::nullopt;
  const sql::ResetOnExit reset(**kept);
  auto row = (*kept)->Step();
  if (!row || !*row) return std::nullopt;
  return (*kept)->ColumnInt(0);
}

base::Result<sql::Statement*> Store::keptStatement(sqlite3* conn,
                                                   std::optional<sql::Statement>& slot,
                                                   std::string_view sql) {
  if (!slot) {
    auto prepared = sql::Statement::Prepare(conn, sql);
    if (!prepared) return base::Fail(prepared.error());
    slot.emplace(std::move(*prepared));
  }
  return &*slot;
}

Store::FileLook Store::lookAtFile() const {
  FileLook look;
  // With a write-ahead log, commits need not touch the file itself.
  if (!watchFd_ || walFile_) return look;
  struct stat st {};
  if (::fstat(watchFd_.get(), &st) != 0) return look;
  look = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return look;
}

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Rows this connection changed, and SQLite's count of commits made by other
// connections to the same file. That count costs a read lock on the file, and
// the scheduler asks every second, so it is asked only when the file may have
// been written since the last time: every commit rewrites the file (its change
// counter at the least), which moves its modification time, unless two commits
// fall in one tick of the file system's clock. So the file's look is trusted
// only once SQLite was asked when the file's last write was well past.
std::optional<StoreVersion> Store::versionByLook(const FileLook& look) const {
  const bool unchanged = look.ok && askedLook_.ok && look.dev == askedLook_.dev &&
                         look.ino == askedLook_.ino && look.size == askedLook_.size &&
                         sameTime(look.mtime, askedLook_.mtime) &&
                         sameTime(look.ctime, askedLook_.ctime);
  if (!othersAsked_ || !askedSettled_ || !unchanged) return std::nullopt;
  return StoreVersion{sqlite3_total_changes64(db_.get()), *othersAsked_};
}

std::optional<StoreVersion> Store::QuickVersion() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !db_) return std::nullopt;
  return versionByLook(lookAtFile());
}

std::optional<StoreVersion> Store::Version() {
  std::lock_guard lock(mu_);
  if (!db_) return std::nullopt;
  const FileLook look = lookAtFile();
  if (auto known = versionByLook(look)) return known;
  const int64_t own = sqlite3_total_changes64(db_.get());

  othersAsked_ = othersCommits();
  if (!othersAsked_) return std::nullopt;
  askedLook_ = look;
  // The header's format bytes say whether the file has a write-ahead log (2).
  unsigned char format[2] = {2, 2};
  if (watchFd_ && ::pread(watchFd_.get(), format, sizeof format, 18) != sizeof format) {
    format[0] = 2;
  }
  walFile_ = format[0] == 2 || format[1] == 2;
  // Two seconds cover any file system's timestamp tick; a time ahead of the
  // clock (set back since) never counts as past.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  askedSettled_ =
      look.ok && now.tv_sec - look.mtime.tv_sec > 2 && now.tv_sec - look.ctime.tv_sec > 2;
  return StoreVersion{own, *othersAsked_};
}

base::Result<Alarm> Store::GetAlarm(int64_t id) {
  std::lock_guard lock(mu_);
  return getAlarmLocked(id);
}

base::Result<Alarm> Store::getAlarmLocked(int64_t id) {
  if (!db_) return base::Fail(named(closedError()));
  auto kept = keptStatement(db_.get(), getStmt_, kGetSql);
  if (!kept) return base::Fail(failure(kept.error()));
  sql::Statement& stmt = **kept;
  const sql::ResetOnExit reset(stmt);
  if (auto r = stmt.BindAll(id); !r) return base::Fail(failure(r.error()));
  auto row = stmt.Step();
  if (!row) return base::Fail(failure(row.error()));
  if (!*row) return base::Fail(named(notFound(fmt::format("alarm {}: no row found", id))));
  // The row is there: a caller must not take it for gone, nor write over it.
  auto alarm = readAlarm(stmt);
  if (!alarm) {
    const std::string what = fmt::format("alarm {} could not be read", id);
    return base::Fail(
        named(base::Error(what + ": " + alarm.error().message(), base::Error::Code::Unreadable)
                  .WithCause(what)));
  }
  return alarm;
}

Store::WriteQueue Store::WriteQueueNow() {
  std::lock_guard queue(queueMu_);
  return {committing_, queue_.size()};
}

base::Result<void> Store::commitWrite(Write& write) {
  std::unique_lock queue(queueMu_);
  queue_.push_back(&write);
  while (!write.done) {
    if (committing_) {
      queueCv_.wait(queue);
      continue;
    }
    // This writer commits every write queued so far, its own among them; the
    // writes that come meanwhile wait for the next group.
    committing_ = true;
    std::vector<Write*> group;
    group.swap(queue_);
    queue.unlock();
    commitGroup(group);
    queue.lock();
    for (Write* w : group) w->done = true;
    committing_ = false;
    queueCv_.notify_all();
  }
  if (write.error) return base::Fail(*write.error);
  return {};
}

void Store::commitGroup(const std::vector<Write*>& group) {
  std::lock_guard lock(mu_);
  auto failEach = [&](size_t from, size_t to, const base::Error& e) {
    for (size_t i = from; i < to; ++i) group[i]->error = e;
  };
  if (!db_) return failEach(0, group.size(), named(closedError()));
  if (damaged_) return failEach(0, group.size(), damagedError());
  sqlite3* const conn = db_.get();
  if (group.size() == 1 && group[0]->oneStatement) {
    Write& w = *group[0];
    if (auto r = w.run(); !r) {
      w.error = r.error();
    } else if (count_) {
      *count_ += w.counted;
    }
    return;
  }
  size_t next = 0;
  while (next < group.size()) {
    const size_t first = next;
    // IMMEDIATE: the write lock is taken at once, so that no other connection's
    // reader can make the commit a deadlock.
    if (auto r = runKept(beginStmt_, "BEGIN IMMEDIATE"); !r) {
      return failEach(first, group.size(), r.error());
    }
    uncommittedCount_ = 0;
    bool undone = false;
    for (; next < group.size() && !undone; ++next) {
      Write& w = *group[next];
      auto r = w.run();
      if (!r) {
        w.error = r.error();
      } else {
        uncommittedCount_ += w.counted;
      }
      // Most failures undo their own statement only; a few (a full disk, an I/O
      // error) take the whole transaction back, and every write in it with them.
      // The writes after it go on in a transaction of their own.
      if (sqlite3_get_autocommit(conn) != 0) {
        failEach(first, next + 1,
                 r ? named(base::Error("the transaction was rolled back")) : r.error());
        undone = true;
      }
    }
    if (undone) continue;
    if (auto r = runKept(commitStmt_, "COMMIT"); !r) {
      // A commit refused (a lock held past the limit) leaves the transaction open.
      if (sqlite3_get_autocommit(conn) == 0) (void)sql::Exec(conn, "ROLLBACK");
      failEach(first, next, r.error());
    } else if (count_) {
      for (size_t i = first; i < next; ++i) *count_ += group[i]->counted;
    }
  }
  uncommittedCount_ = 0;
}

base::Result<int64_t> Store::countInTransaction() {
  const std::optional<int64_t> others = othersCommits();
  if (count_ && others && *others == countOthers_) return *count_ + uncommittedCount_;
  // The transaction holds the write lock, so this count stays true to its end.
  auto n = countRows();
  if (!n) return base::Fail(n.error());
  // Kept as committed: the writes of this transaction are added at its commit.
  count_.reset();
  if (others) {
    count_ = *n - uncommittedCount_;
    countOthers_ = *others;
  }
  return *n;
}

base::Result<int64_t> Store::CreateAlarm(const Alarm& alarm) {
  int64_t id = 0;
  Write write{[&]() -> base::Result<void> {
    auto r = runKept(insertStmt_, kInsertSql, alarm.Name, alarm.Description, alarm.Time,
                     alarm.Trigger, alarm.SoundPath, alarm.Enabled);
    if (!r) return base::Fail(r.error());
    // Read under the same lock, so it is this insert's identifier.
    id = sqlite3_last_insert_rowid(db_.get());
    write.counted = 1;
    return {};
  }};
  if (auto r = commitWrite(write); !r) return base::Fail(r.error());
  return id;
}

base::Result<LimitedCreate> Store::CreateAlarmWithin(const Alarm& alarm, size_t limit) {
  LimitedCreate made;
  Write write{[&]() -> base::Result<void> {
    auto count = countInTransaction();
    if (!count) return base::Fail(count.error());
    if (*count >= static_cast<int64_t>(limit)) {
      made.refused = true;
      return {};
    }
    auto r = runKept(insertStmt_, kInsertSql, alarm.Name, alarm.Description, alarm.Time,
                     alarm.Trigger, alarm.SoundPath, alarm.Enabled);
    if (!r) return base::Fail(r.error());
    made.id = sqlite3_last_insert_rowid(db_.get());
    write.counted = 1;
    // A row that cannot be read back is the caller's to read, and to report.
    if (auto stored = getAlarmLocked(made.id)) made.alarm = std::move(*stored);
    return {};
  }};
  write.oneStatement = false;  // the count belongs to the insert's transaction
  if (auto r = commitWrite(write); !r) return base::Fail(r.error());
  return made;
}

base::Result<void> Store::UpdateAlarm(const Alarm& alarm) {
  Write write{[&]() -> base::Result<void> {
    auto changed = runKept(updateStmt_, kUpdateSql, alarm.Name, alarm.Description, alarm.Time,
                           alarm.Trigger, alarm.SoundPath, alarm.Enabled, alarm.ID);
    if (!changed) return base::Fail(changed.error());
    // An edit of an alarm deleted meanwhile would otherwise vanish unnoticed.
    if (*changed == 0) {
      return base::Fail(named(notFound(fmt::format("alarm {}: no such alarm", alarm.ID))));
    }
    return {};
  }};
  return commitWrite(write);
}

base::Result<void> Store::DeleteAlarm(int64_t id) {
  Write write{[&]() -> base::Result<void> {
    auto changed = runKept(deleteStmt_, kDeleteSql, id);
    if (!changed) return base::Fail(changed.error());
    write.counted = -*changed;
    return {};
  }};
  return commitWrite(write);
}

base::Result<Alarm> Store::ToggleAlarm(int64_t id) {
  // The row is read back in the same transaction, so that what the caller is
  // told is this toggle's outcome, not another write's after it.
  std::optional<Alarm> toggled;
  Write write{[&]() -> base::Result<void> {
    auto changed = runKept(toggleStmt_, kToggleSql, id);
    if (!changed) return base::Fail(changed.error());
    if (*changed == 0) {
      return base::Fail(named(notFound(fmt::format("alarm {}: no such alarm", id))));
    }
    auto alarm = getAlarmLocked(id);
    if (!alarm) return base::Fail(alarm.error());
    toggled = std::move(*alarm);
    return {};
  }};
  write.oneStatement = false;  // the reading back belongs to the transaction
  if (auto r = commitWrite(write); !r) return base::Fail(r.error());
  if (!toggled) return base::Fail(fmt::format("alarm {}: toggled but not read back", id));
  return std::move(*toggled);
}

base::Result<void> Store::MarkTriggered(int64_t id) {
  std::string now = FormatStoredTime(std::chrono::system_clock::now(), zone_);
  // Two statements that are not atomic together: when the second fails, the
  // first stays done (and is committed with the group).
  Write write{[&]() -> base::Result<void> {
    if (auto r = runKept(markStmt_, kMarkSql, now, id); !r) return base::Fail(r.error());
    if (auto r = runKept(historyStmt_, kHistorySql, id, now); !r) return base::Fail(r.error());
    return {};
  }};
  write.oneStatement = false;
  return commitWrite(write);
}

}  // namespace db
