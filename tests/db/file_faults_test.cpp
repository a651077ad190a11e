// The store tells the truth about its file: a damaged file, one too slow to
// check, a full disk, a read-only file system and another program's lock.

#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"
#include "support/alarms.hpp"
#include "support/writer_process.hpp"

namespace {

using namespace std::chrono_literals;
using base::Error;
using db::Store;
using dbtest::Raw;
using dbtest::TempDir;

// Puts a store before files that misbehave and checks the flags, error codes, messages and file
// bytes that result. fillDatabase makes the starting database; the faults then come from
// overwritten pages, a slowed SQLite file layer, mounts seen only by a child process, or a lock
// held by another process. Errors are checked in two parts: a message that begins with the file's
// path, and a cause that is only the reason. The tests that need mounts of their own are skipped
// where those cannot be had.
const date::time_zone* utc() {
  return date::locate_zone("UTC");
}

// The mask keeps the permission bits and drops the file type, so the result compares directly with
// a mode such as 0600.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A database with alarms, settings and trigger history, as a user's would be.
std::vector<db::Alarm> fillDatabase(const std::filesystem::path& file) {
  // The store is closed when this function returns, so a caller may then overwrite, lock or mount
  // over the file.
  auto s = Store::OpenPath(file, utc());
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return {};
  // Hours wrap at 24, so alarm 24 is at 00:00 again. Every third alarm, 14 of the 40, gets a
  // trigger record, so that alarm_history has rows too.
  for (int i = 0; i < 40; ++i) {
    auto a = lumo_test::MakeAlarm("alarm " + std::to_string(i), fmt::format("{:02d}:00", i % 24));
    a.Description = std::string(300, 'd');
    auto id = (*s)->CreateAlarm(a);
    EXPECT_TRUE(id);
    if (id && i % 3 == 0) {
      EXPECT_TRUE((*s)->MarkTriggered(*id));
    }
  }
  db::Settings settings = db::DefaultSettings();
  // Read back by the damaged-file test to see that the settings are still served.
  settings.TimeoutMinutes = 7;
  EXPECT_TRUE((*s)->SaveSettings(settings));
  auto list = (*s)->ListAlarms();
  EXPECT_TRUE(list);
  return list ? *list : std::vector<db::Alarm>{};
}

TEST(DamagedFile, OpensReadOnlyServesReadsRefusesWritesAndChangesNoByte) {
  struct Case {
    const char* table;    // whose root page is overwritten
    bool alarmsReadable;  // the alarms' own pages are intact
  };
  // Damage to alarm_history leaves the alarms readable; damage to alarms itself must turn their
  // listing into an error.
  const Case cases[] = {{"alarm_history", true}, {"alarms", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    const auto file = dir / "lumo.db";
    const std::vector<db::Alarm> before = fillDatabase(file);
    ASSERT_FALSE(before.empty());
    dbtest::DamageTable(file, c.table);
    // Open to others: a sound file would be narrowed to its owner, this one is left alone.
    ::chmod(file.c_str(), 0644);
    // Taken after the damage and the chmod, so any difference at the end is the store's doing.
    const std::string bytes = dbtest::FileBytes(file);

    auto opened = Store::OpenPath(file, utc());
    ASSERT_TRUE(opened) << opened.error().message();
    Store& store = **opened;
    EXPECT_TRUE(store.Damaged());
    ASSERT_TRUE(store.Warning());
    const std::string head = "Database " + file.string() + " is damaged (";
    const std::string tail = "); lumo opened it read-only; copy it away and start again";
    // The reason between the brackets is not fixed text; the size check only asks that there is
    // one.
    EXPECT_TRUE(store.Warning()->starts_with(head) && store.Warning()->ends_with(tail) &&
                store.Warning()->size() > head.size() + tail.size())
        << *store.Warning();
    // The reason must not break the warning into several lines.
    EXPECT_EQ(store.Warning()->find('\n'), std::string::npos) << *store.Warning();

    // Reads: what the file still holds, or a clean failure that names it.
    auto listing = store.ListAlarms();
    // The quick listing is checked beside the usual one, since both must give the same answer
    // about the same file.
    auto quick = store.TryListAlarmsReport();
    if (c.alarmsReadable) {
      ASSERT_TRUE(listing) << listing.error().message();
      EXPECT_EQ(*listing, before);
      ASSERT_TRUE(quick) << quick.error().message();
      EXPECT_EQ(quick->alarms, before);
      auto one = store.GetAlarm(before[0].ID);
      ASSERT_TRUE(one) << one.error().message();
      EXPECT_EQ(*one, before[0]);
    } else {
      // An error is wanted here, not a short or empty list that would pass for the whole.
      ASSERT_FALSE(listing);
      EXPECT_TRUE(listing.error().message().starts_with(file.string() + ": "))
          << listing.error().message();
      EXPECT_FALSE(quick);
    }
    EXPECT_EQ(store.LoadSettings().TimeoutMinutes, 7);

    db::Alarm changed = before[0];
    changed.Name = "changed";
    // The error of a write, whatever it returns.
    auto failed = [](const auto& r) -> std::optional<Error> {
      if (r) return std::nullopt;
      return r.error();
    };
    // Wrapped in functions so that each write runs in the loop below, where a failure can be given
    // its name.
    const std::pair<const char*, std::function<std::optional<Error>()>> writes[] = {
        {"create", [&] { return failed(store.CreateAlarm(changed)); }},
        {"update", [&] { return failed(store.UpdateAlarm(changed)); }},
        {"delete", [&] { return failed(store.DeleteAlarm(changed.ID)); }},
        {"toggle", [&] { return failed(store.ToggleAlarm(changed.ID)); }},
        {"mark", [&] { return failed(store.MarkTriggered(changed.ID)); }},
        {"settings", [&] { return failed(store.SaveSettings(db::DefaultSettings())); }},
        {"setting", [&] { return failed(store.SetSetting("server_url", "http://elsewhere")); }},
        {"last check",
         [&] { return failed(store.SaveLastCheck(std::chrono::system_clock::now())); }},
    };
    for (const auto& [what, write] : writes) {
      const std::optional<Error> e = write();
      ASSERT_TRUE(e) << what << " succeeded";
      // Writes to tables whose pages are intact are refused with the same code: damage anywhere
      // closes the whole file to writing.
      EXPECT_EQ(e->code(), Error::Code::Damaged) << what << ": " << e->message();
      EXPECT_TRUE(e->message().starts_with(file.string() + ": ")) << e->message();
      // The message already begins with the path, so the cause must not repeat it.
      EXPECT_EQ(e->cause().find(file.string()), std::string::npos) << e->cause();
    }
    // Closed before the comparison, so that anything written on closing would show as well.
    ASSERT_TRUE(store.Close());
    EXPECT_TRUE(dbtest::FileBytes(file) == bytes) << "the damaged file was written";
    EXPECT_EQ(modeOf(file), 0644u);
    // A rollback journal beside the file would mean that a write had been started.
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal"));
  }
}

// A file system whose every read is slow, so that checking a file of many pages
// takes far longer than the check may: registered as the default while it lives.
class SlowReads {
 public:
  // The copy keeps every function of the default file layer but xOpen. The default has to be
  // looked up first: once this one is registered as default, the lookup would return it instead.
  SlowReads() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "lumo-test-slow";
    vfs_.xOpen = &SlowReads::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // The old default is put back before vfs_ is taken off SQLite's list, since vfs_ is a member and
  // its memory goes with the object. Connections opened through it must be closed by then.
  ~SlowReads() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  SlowReads(const SlowReads&) = delete;
  SlowReads& operator=(const SlowReads&) = delete;

 private:
  static int read(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) {
    // The delay is per call, so the time a check takes grows with the number of reads: 1000 of
    // them sleep for 5 s.
    std::this_thread::sleep_for(5ms);
    return original_->xRead(f, buf, n, offset);
  }
  // Lets the real layer open the file, then swaps the file's method table for a copy in which only
  // xRead differs.
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    int rc = base_->xOpen(base_, name, f, flags, outFlags);
    // A failed open may leave no methods to replace.
    if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
    if (original_ == nullptr) {
      original_ = f->pMethods;
      methods_ = *original_;
      methods_.xRead = &SlowReads::read;
    }
    // A file that came with a different method table keeps it, since read() passes on only to the
    // one remembered in original_.
    if (f->pMethods == original_) f->pMethods = &methods_;
    return rc;
  }

  // Static because SQLite calls open and read as plain functions, without a SlowReads object to
  // find these through.
  static inline sqlite3_vfs* base_ = nullptr;
  static inline const sqlite3_io_methods* original_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  sqlite3_vfs vfs_{};
};

TEST(UncheckedFile, ACheckThatTakesTooLongIsLeftAndSaidButTheFileOpensAsUsual) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  { ASSERT_TRUE(Store::OpenPath(file, utc())); }
  {
    // About a thousand pages: five seconds of slow reads to check them all.
    Raw raw(file);
    // Each of the 1000 rows has a description of 3000 characters, the precision in '%.3000c'
    // repeating the 'd'. With SQLite's default page of 4096 bytes no two such rows fit on one
    // page.
    raw.Exec(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000) "
        "INSERT INTO alarms (name, description, time, trigger) "
        "SELECT 'a' || x, printf('%.3000c', 'd'), '07:00', 'once' FROM n");
  }
  ::chmod(file.c_str(), 0644);

  // Made after the rows are in, so that filling stays quick, and before the store, which is
  // therefore destroyed first and never outlives the file layer it uses.
  SlowReads slow;
  auto opened = Store::OpenPath(file, utc());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  // A check cut short is no finding: the store warns but still takes writes.
  EXPECT_FALSE(store.Damaged());
  EXPECT_EQ(store.Warning(),
            "Database " + file.string() + " was not checked for damage (the check took over 1 s)");
  auto id = store.CreateAlarm(lumo_test::MakeAlarm("new", "08:00"));
  EXPECT_TRUE(id) << id.error().message();
  EXPECT_TRUE(store.Close());
  // Narrowed from 0644 to its owner, as the damaged file was not.
  EXPECT_EQ(modeOf(file), 0600u);
}

// The first turn creates the file and the second opens an existing one; neither may warn.
TEST(SoundFile, NoWarning) {
  TempDir dir;
  for (int open = 0; open < 2; ++open) {
    auto s = Store::OpenPath(dir / "lumo.db", utc());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->Damaged());
    EXPECT_EQ((*s)->Warning(), std::nullopt);
  }
}

// Runs `fn` in a child process with mounts of its own, once `mount` has set them
// up there; what fn returns, or nullopt when no such namespace can be had (not root).
std::optional<std::string> withOwnMounts(const std::function<bool()>& mount,
                                         const std::function<std::string()>& fn) {
  // An exit status kept for the case that the namespace or the mounts could not be set up, apart
  // from 0 for success.
  constexpr int kNoNamespace = 77;
  int fds[2];
  // The child's memory is its own, so what fn returns has to come back through a pipe.
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child leaves by _exit on each path here, so it never goes on into the parent's remaining
  // tests.
  if (pid == 0) {
    ::close(fds[0]);
    // Private, so that nothing done here reaches the mounts of the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mount()) {
      ::_exit(kNoNamespace);
    }
    const std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes once the child is gone, because the parent has closed its
  // own copy of the writing end. Reading before waiting also keeps the child from blocking on a
  // full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  // Any other exit, a crash included, fails the test but still returns what was read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// The first write that fails, as "message|cause"; "opened: ..." when the open failed.
std::string firstFailingWrite(const std::filesystem::path& file) {
  auto s = Store::OpenPath(file, utc());
  if (!s) return "opened: " + s.error().message();
  // 200 descriptions of 4000 characters are 800,000 bytes, far more than the 64 KiB of the
  // full-disk case, so the loop cannot end there without a failure.
  for (int i = 0; i < 200; ++i) {
    auto a = lumo_test::MakeAlarm("filler " + std::to_string(i), "09:00");
    a.Description = std::string(4000, 'f');
    auto id = (*s)->CreateAlarm(a);
    if (!id) return id.error().message() + "|" + id.error().cause();
  }
  return "every write succeeded";
}

TEST(FileSystemFaults, AFullDiskAndAReadOnlyFileSystemAreNamedAsSuch) {
  TempDir dir;
  const auto readOnly = dir / "read-only";
  const auto full = dir / "full";
  std::filesystem::create_directories(readOnly);
  std::filesystem::create_directories(full);
  // Filled while the directory can still be written. The other directory stays empty, as the tmpfs
  // mounted over it would hide its contents.
  fillDatabase(readOnly / "lumo.db");

  // One fault: the directory it is laid over, how to mount it, and both parts of the error
  // expected.
  struct Case {
    const char* what;
    std::filesystem::path dir;
    std::function<bool()> mount;
    std::string message;  // after the file's name and ": "
    std::string cause;
  };
  const Case cases[] = {
      {"read-only", readOnly,
       [&] {
         // Two steps, because the first bind mount does not take the read-only flag; the remount
         // then applies it to this mount alone and not to the file system beneath.
         return ::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                        nullptr) == 0;
       },
       "attempt to write a readonly database: read-only file system", "read-only file system"},
      {"full", full, [&] { return ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") == 0; },
       "database or disk is full", "database or disk is full"},
  };
  for (const auto& c : cases) {
    const auto file = c.dir / "lumo.db";
    // The mounts are made in the child's namespace and vanish with it, so nothing has to be
    // unmounted here.
    auto got = withOwnMounts(c.mount, [&] { return firstFailingWrite(file); });
    // Ends the whole test, not just this case.
    if (!got) GTEST_SKIP() << "no mount namespace of our own (needs root)";
    EXPECT_EQ(*got, file.string() + ": " + c.message + "|" + c.cause) << c.what;
  }
}

TEST(LockedFile, TheQuickListingFailsAtOnceAndWritesWaitThenFailAsBusy) {
  TempDir dir;
  const auto file = dir / "lumo.db";
  const std::vector<db::Alarm> before = fillDatabase(file);
  // So long a wait that a listing which waited would never end the test.
  auto patient = Store::OpenPath(file, utc(), std::chrono::hours(1));
  auto hasty = Store::OpenPath(file, utc(), 50ms);
  ASSERT_TRUE(patient && hasty);

  // Another process holds the database until it is killed.
  lumo_test::WriterProcess holder([&](const lumo_test::WriterProcess::Report& report) {
    Raw raw(file);
    // An exclusive transaction keeps other connections from reading as well as writing, so the
    // listing is refused too.
    raw.Exec("BEGIN EXCLUSIVE");
    // Reported only once the lock is held; the parent waits for this, so nothing below can run
    // ahead of the lock.
    if (!report(1)) return 2;
    for (;;) ::pause();
  });
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.ReadUntil(1, 60s).size(), 1u);

  // A write of this store waits for the lock meanwhile, without holding the quick listing up.
  base::Result<int64_t> waited;
  std::thread writer(
      [&] { waited = (*patient)->CreateAlarm(lumo_test::MakeAlarm("late", "10:00")); });

  // Whether the writer is already waiting or not, this must return Busy at once, although its
  // store was given an hour of patience.
  auto quick = (*patient)->TryListAlarmsReport();
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().code(), Error::Code::Busy) << quick.error().message();
  EXPECT_EQ(quick.error().cause(), "database is busy");
  EXPECT_TRUE(quick.error().message().starts_with(file.string() + ": ")) << quick.error().message();

  // This store gives up after its 50 ms, so the call returns while the lock is still held.
  auto refused = (*hasty)->CreateAlarm(lumo_test::MakeAlarm("refused", "11:00"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Error::Code::Busy) << refused.error().message();
  EXPECT_EQ(refused.error().cause(), "database is busy");
  EXPECT_TRUE(refused.error().message().starts_with(file.string() + ": "))
      << refused.error().message();

  // The system drops a dead process's file locks, which lets the waiting write through. The
  // holder's transaction had changed nothing.
  ASSERT_TRUE(holder.Kill());
  writer.join();
  ASSERT_TRUE(waited) << waited.error().message();
  auto after = (*patient)->TryListAlarmsReport();
  ASSERT_TRUE(after) << after.error().message();
  // One more than before: "late" was written after its wait, "refused" was not.
  EXPECT_EQ(after->alarms.size(), before.size() + 1);
  EXPECT_TRUE(after->skipped.empty());
}

TEST(LockedFile, TheQuickListingFailsCleanlyAfterClose) {
  TempDir dir;
  auto s = Store::OpenPath(dir / "lumo.db", utc());
  ASSERT_TRUE(s);
  // Shows that the listing works while the store is open, so the failure after Close is due to the
  // closing.
  ASSERT_TRUE((*s)->TryListAlarmsReport());
  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE((*s)->TryListAlarmsReport());
}

}  // namespace
