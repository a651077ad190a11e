/*
 * Exercises the alarm store against real SQLite files: opening and its failures, file permissions,
 * creating and changing alarms, unreadable rows, change detection and use after closing. Tests on
 * the fixture begin with an empty store in UTC, while those on opening and on zones build their
 * own, since they vary the path, HOME, permissions or zone. A second connection through Raw reads
 * the stored text directly and plants values that the store's own calls would not write.
 * Permission failures are provoked in a child process that has given up root, because root ignores
 * the mode bits.
 */
#include "db/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/time_text.hpp"
#include "support/alarms.hpp"

namespace {

using namespace std::chrono_literals;
using db::Alarm;
using db::Store;
using dbtest::Raw;
using dbtest::TempDir;

// locate_zone throws for a name the zone database does not know, so missing zone data shows up as
// a failed test and not as a null pointer.
const date::time_zone* zone(const char* name) {
  return date::locate_zone(name);
}

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
// If stat fails, the failure is recorded and the zeroed struct gives 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Whether `text` is a stored time: "YYYY-MM-DD HH:MM:SS", then (where `fraction` allows) a
// fraction of a second without trailing zeros, then `rest`.
bool isStoredTime(std::string_view text, bool fraction, std::string_view rest) {
  constexpr std::string_view shape = "0000-00-00 00:00:00";  // 0 stands for a digit
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Checks the shape, not the ranges, so month 13 would pass. Where the shape has '0' a digit is
    // needed; elsewhere the character must be the same.
    if (shape[i] == '0' ? !digit(text[i]) : text[i] != shape[i]) return false;
  }
  text.remove_prefix(shape.size());
  if (fraction && text.starts_with('.')) {
    // n starts behind the dot and stops behind the last digit. For ".25 +0100" it ends at 3 and
    // the '5' before it is fine; for ".250" the last digit is '0', and for ". " n stays 1, so both
    // are refused.
    std::size_t n = 1;
    while (n < text.size() && digit(text[n])) ++n;
    if (n == 1 || text[n - 1] == '0') return false;
    text.remove_prefix(n);
  }
  // Whatever is left must equal `rest` exactly. A fraction that is not allowed is still in the
  // text at this point and fails here.
  return text == rest;
}

// Later tests use isStoredTime as their judge, so it is tested itself, above all for what it must
// refuse.
TEST(StoredTimeShape, AcceptsOnlyTheStoredForm) {
  struct Case {
    const char* text;
    bool fraction;
    const char* rest;
    bool ok;
  };
  const Case cases[] = {
      {"2024-03-01 07:30:00", false, "", true},
      {"2024-03-01 07:30:00.5", false, "", false},
      {"2024-03-01 07:30:00.25 +0100 CET", true, " +0100 CET", true},
      {"2024-03-01 07:30:00 +0100 CET", true, " +0100 CET", true},
      {"2024-03-01 07:30:00.250 +0100 CET", true, " +0100 CET", false},
      {"2024-03-01 07:30:00. +0100 CET", true, " +0100 CET", false},
      {"2024-3-01 07:30:00", false, "", false},
      {"2024-03-01T07:30:00", false, "", false},
      {"2024-03-01 07:30:00 +0100 CEST", true, " +0100 CET", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStoredTime(c.text, c.fraction, c.rest), c.ok) << c.text;
}

// Trigger and sound come from the shared helper; the create test below expects them to be "once"
// and "default". The description is not empty, so losing it would be noticed.
Alarm makeAlarm(std::string name, std::string time, bool enabled = true) {
  Alarm a = lumo_test::MakeAlarm(std::move(name), std::move(time));
  a.Description = "desc";
  a.Enabled = enabled;
  return a;
}

// Sets HOME for one test and puts it back afterwards.
class ScopedHome {
 public:
  // A null value removes HOME, while "" sets it to an empty text. The store has to cope with both,
  // so they are kept apart.
  explicit ScopedHome(const char* value) {
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Runs also when a failed ASSERT leaves the test early, so a changed HOME does not reach the
  // next test. The environment belongs to the whole process.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set before, in which case the destructor removes it again.
  std::optional<std::string> old_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::OpenPath(file_, zone("UTC"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // Declared before the path and the store: the path is built from it, and the store is destroyed
  // first, ahead of the directory.
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "lumo.db";
  std::unique_ptr<Store> store_;
};

TEST(StoreOpen, FirstStartCreatesOwnerOnlyFileAndSchemaSecondChangesNothing) {
  TempDir dir;
  mode_t old = ::umask(0);  // so the bits seen are the ones the store asked for
  // This directory does not exist yet, so opening has to create it along with the levels below.
  std::filesystem::path home = dir / "home";
  ScopedHome scoped(home.c_str());
  {
    auto s = Store::Open(zone("UTC"));
    ASSERT_TRUE(s) << s.error().message();
  }
  std::filesystem::path file = home / ".config" / "lumo" / "lumo.db";
  EXPECT_EQ(modeOf(home / ".config"), 0755u);
  EXPECT_EQ(modeOf(home / ".config" / "lumo"), 0755u);
  EXPECT_EQ(modeOf(file), 0600u);

  // The rollback journal of a write in progress is owner-only too.
  {
    Raw raw(file);
    // BEGIN IMMEDIATE takes the write lock, and the insert makes SQLite start its rollback
    // journal. The journal exists only while the transaction is open, so it is inspected before
    // the ROLLBACK.
    raw.Exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('k', 'v');");
    std::filesystem::path journal = file.string() + "-journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    EXPECT_EQ(modeOf(journal), 0600u);
    raw.Exec("ROLLBACK;");
  }

  Raw raw(file);
  // Joins the names and SQL of the tables into one text, which makes the comparison after the
  // second open cover a change to any of them.
  const std::string schemaSql =
      "SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master WHERE type = 'table'";
  auto before = raw.Text(schemaSql);
  struct Column {
    std::string table, columns;
  };
  // Each column reads as name, type, not-null flag, default, primary key flag. "id INTEGER 0  1"
  // has two blanks because its default is empty; "sound_path TEXT 1 'default' 0" is not null,
  // defaults to 'default' and is no key.
  const Column expected[] = {
      {"alarms",
       "id INTEGER 0  1,name TEXT 1  0,description TEXT 0 '' 0,time TEXT 0 '' 0,"
       "trigger TEXT 1  0,sound_path TEXT 1 'default' 0,enabled BOOLEAN 0 1 0,"
       "created_at TIMESTAMP 0 CURRENT_TIMESTAMP 0,updated_at TIMESTAMP 0 CURRENT_TIMESTAMP 0,"
       "last_triggered TIMESTAMP 0  0,snooze_count INTEGER 0 0 0"},
      {"alarm_history",
       "id INTEGER 0  1,alarm_id INTEGER 0  0,triggered_at TIMESTAMP 0  0,"
       "dismissed_at TIMESTAMP 0  0,snoozed_count INTEGER 0 0 0"},
      {"settings", "key TEXT 0  1,value TEXT 0  0"},
  };
  for (const auto& t : expected) {
    // "notnull" is quoted because it is an SQL keyword in SQLite; "table", "to" and "from" in the
    // foreign key query are quoted for the same reason.
    auto cols = raw.Text(
        "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
        "ifnull(dflt_value, '') || ' ' || pk, ',') FROM pragma_table_info('" +
        t.table + "')");
    EXPECT_EQ(cols.value_or(""), t.columns) << t.table;
  }
  EXPECT_EQ(raw.Text("SELECT \"table\" || '.' || \"to\" FROM pragma_foreign_key_list("
                     "'alarm_history') WHERE \"from\" = 'alarm_id'"),
            "alarms.id");

  {
    // Opening runs the schema step again on a file that already has its tables; the schema text
    // must come out identical.
    auto again = Store::Open(zone("UTC"));
    ASSERT_TRUE(again) << again.error().message();
  }
  EXPECT_EQ(raw.Text(schemaSql), before);
  ::umask(old);
}

TEST(StoreOpen, ExistingDirectoryKeepsItsBits) {
  TempDir dir;
  // The directory is made before the store sees it. Its 0700 must survive, although a directory
  // created by the store gets 0755.
  std::filesystem::create_directories(dir / ".config");
  ::chmod((dir / ".config").c_str(), 0700);
  ScopedHome scoped(dir.path().c_str());
  ASSERT_TRUE(Store::Open(zone("UTC")));
  EXPECT_EQ(modeOf(dir / ".config"), 0700u);
}

TEST(StoreOpen, FailuresCarryTheirStep) {
  TempDir dir;
  // A plain file used as HOME: no directory can be created beneath it.
  std::filesystem::path fileHome = dir / "plainfile";
  std::ofstream(fileHome) << "x";
  std::filesystem::path dbIsDir = dir / "dbdir";
  // Puts a directory where the database file belongs.
  std::filesystem::create_directories(dbIsDir / ".config" / "lumo" / "lumo.db");
  std::filesystem::path notDb = dir / "notdb";
  std::filesystem::create_directories(notDb / ".config" / "lumo");
  // SQLite does not look at a file's content when it opens it, but at the first access. That is
  // why this case fails in the "migrate: " step.
  std::ofstream(notDb / ".config" / "lumo" / "lumo.db") << std::string(4096, 'z');
  auto file = [](const std::filesystem::path& home) {
    return (home / ".config" / "lumo" / "lumo.db").string();
  };

  struct Case {
    std::optional<std::string> home;
    std::string prefix;
  };
  const Case cases[] = {
      {std::nullopt, "get home dir: "},
      {"", "get home dir: "},
      {fileHome.string(), "create config dir: "},
      {dbIsDir.string(), file(dbIsDir) + ": is a directory"},
      {notDb.string(), "migrate: " + file(notDb) + ": file is not a database"},
  };
  for (const auto& c : cases) {
    ScopedHome scoped(c.home ? c.home->c_str() : nullptr);
    auto s = Store::Open(zone("UTC"));
    ASSERT_FALSE(s) << c.prefix;
    // rfind with position 0 tests for a prefix only, which leaves the wording after it free.
    EXPECT_EQ(s.error().message().rfind(c.prefix, 0), 0u) << s.error().message();
  }
}

// Runs `fn` in a child process without root's power to ignore permissions (as
// nobody when the tests run as root) and returns the text it produced.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  // The child sends its text back through this pipe, since memory it changes after fork is not
  // seen by the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0) {
      // The order is fixed: groups, then group id, then user id. Once setuid has given up root,
      // the process may no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(2);
      }
    }
    // Failures recorded by gtest in the child would be lost with it, so `fn` returns text for the
    // parent to compare. Leaving by _exit skips exit handlers and buffers copied from the parent.
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which arrives only because the parent closed its own write end first.
  // Reading before waitpid also keeps a child with much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Catches a child that crashed or could not give up its rights (status 2), where the text alone
  // might mislead.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

TEST(StoreOpen, ErrorsNameTheFileAndTheRealCause) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // reachable by the unprivileged child
  // Builds a directory, with a finished database in it if a file mode is given. The directory's
  // own mode is set last, because a directory without write permission would stop the database
  // from being created.
  auto place = [&](const std::string& name, mode_t dirMode, std::optional<mode_t> fileMode) {
    std::filesystem::path d = dir / name;
    std::filesystem::create_directories(d);
    if (fileMode) {
      auto s = Store::OpenPath(d / "lumo.db", zone("UTC"));
      EXPECT_TRUE(s);
      ::chmod((d / "lumo.db").c_str(), *fileMode);
    }
    ::chmod(d.c_str(), dirMode);
    return d / "lumo.db";
  };
  // Nothing can be created in a 0555 directory. The other two directories are open to everyone, so
  // there the file's own mode is what causes the failure.
  const std::filesystem::path roDir = place("ro-dir", 0555, std::nullopt);
  const std::filesystem::path unreadable = place("unreadable", 0777, 0000);
  const std::filesystem::path readOnly = place("read-only", 0777, 0444);

  struct Case {
    std::filesystem::path file;
    // A read-only database can still be opened; the trouble appears with the first write.
    bool write;  // open, then try to create an alarm
    std::string want;
  };
  const Case cases[] = {
      {roDir, false, roDir.string() + ": permission denied (the directory is not writable)"},
      {unreadable, false, unreadable.string() + ": permission denied (the file is not readable)"},
      {readOnly, true,
       readOnly.string() +
           ": attempt to write a readonly database: permission denied (the file is not writable)"},
  };
  for (const auto& c : cases) {
    // The closure holds references, which stay valid in the child because fork copies the address
    // space. Its answers differ by stage ("opened", "open: ...", "created"), so a failure at the
    // wrong stage is recognised.
    std::string got = asUnprivileged([&c] {
      auto s = Store::OpenPath(c.file, zone("UTC"));
      if (!c.write) return s ? std::string("opened") : s.error().message();
      if (!s) return "open: " + s.error().message();
      auto id = (*s)->CreateAlarm(makeAlarm("x", "01:00"));
      return id ? std::string("created") : id.error().message();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(StoreOpen, AnExistingFileOpenToOthersBecomesOwnerOnly) {
  struct Case {
    mode_t before, after;
  };
  // Opening takes bits away and adds none: the result is the old mode masked with 0600. So 0644
  // becomes 0600, 0700 loses its execute bit, and 0400 stays without write permission.
  const Case cases[] = {
      {0644, 0600}, {0666, 0600}, {0660, 0600}, {0700, 0600}, {0600, 0600}, {0400, 0400},
  };
  for (const auto& c : cases) {
    TempDir dir;
    { ASSERT_TRUE(Store::OpenPath(dir / "lumo.db", zone("UTC"))); }
    ::chmod((dir / "lumo.db").c_str(), c.before);
    { ASSERT_TRUE(Store::OpenPath(dir / "lumo.db", zone("UTC"))); }
    EXPECT_EQ(modeOf(dir / "lumo.db"), c.after) << std::oct << c.before;
  }
}

TEST_F(StoreTest, DatabaseDescriptorIsCloseOnExec) {
  int found = 0;
  // The links in /proc/self/fd hold resolved paths, so a temporary directory reached through a
  // symbolic link would not match file_ as it stands.
  std::filesystem::path target = std::filesystem::canonical(file_);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink(entry.path(), ec);
    // Some descriptors do not belong to the database, and one may be gone by the time its link is
    // read.
    if (ec || link != target) continue;
    int fd = std::stoi(entry.path().filename().string());
    // Without this flag a program started with exec would inherit the open database.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    ++found;
  }
  // Guards against a loop that matched nothing and so checked nothing.
  EXPECT_GE(found, 1);
}

TEST_F(StoreTest, CreateTakesOnlyTheUserFields) {
  Alarm in = makeAlarm("Wake", "07:30");
  // The identifier, count and times are filled with values that must not reach the row.
  in.ID = 7;
  in.SnoozeCount = 3;
  in.LastTriggered = std::chrono::system_clock::now();
  in.CreatedAt = in.UpdatedAt = std::chrono::system_clock::time_point(1h);

  // created_at holds whole seconds, so the lower bound is rounded down as well. A row made at 10.7
  // s is stored as 10, which would be less than a start taken at 10.6 s.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto id = store_->CreateAlarm(in);
  ASSERT_TRUE(id) << id.error().message();
  auto after = std::chrono::system_clock::now();
  EXPECT_NE(*id, 7);

  auto got = store_->GetAlarm(*id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, *id);
  EXPECT_EQ(got->Name, "Wake");
  EXPECT_EQ(got->Description, "desc");
  EXPECT_EQ(got->Time, "07:30");
  EXPECT_EQ(got->Trigger, "once");
  EXPECT_EQ(got->SoundPath, "default");
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->SnoozeCount, 0);
  EXPECT_FALSE(got->LastTriggered);
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(got->CreatedAt), got->CreatedAt);
  EXPECT_GE(got->CreatedAt, before);
  EXPECT_LE(got->CreatedAt, after);
  // Looks at the raw text too: whole seconds and nothing after them, neither offset nor zone name.
  EXPECT_TRUE(isStoredTime(Raw(file_).Text("SELECT created_at FROM alarms").value_or(""),
                           /*fraction=*/false, ""));
}

TEST_F(StoreTest, ListsEverythingInByteOrderOfTimeThenName) {
  auto empty = store_->ListAlarms();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // By bytes, 'B' (0x42) comes before 'a' (0x61) and 'b' (0x62), and "Ä" starts with 0xC3 and
  // comes last; an alphabetical order would differ. The empty time sorts ahead of the others.
  const std::pair<std::string, std::string> rows[] = {{"08:00", "late"}, {"07:00", "b"},
                                                      {"07:00", "a"},    {"", "zzz"},
                                                      {"07:00", "B"},    {"07:00", "Ä"}};
  for (const auto& [time, name] : rows) {
    // "a" is stored disabled, to show that the listing does not leave disabled alarms out.
    ASSERT_TRUE(store_->CreateAlarm(makeAlarm(name, time, name != "a")));
  }
  auto list = store_->ListAlarms();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> order;
  for (const auto& a : *list) order.push_back(a.Time + "/" + a.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"/zzz", "07:00/B", "07:00/a", "07:00/b", "07:00/Ä",
                                             "08:00/late"}));
}

TEST_F(StoreTest, UpdateOverwritesUserFieldsOnly) {
  auto id = store_->CreateAlarm(makeAlarm("old", "06:00"));
  ASSERT_TRUE(id);
  // Gives the alarm a last-triggered time, so that the update has something it could wrongly
  // clear.
  ASSERT_TRUE(store_->MarkTriggered(*id));
  Raw raw(file_);
  // Old times make the move of updated_at plain even if the test runs within one second, and the
  // count of 4 differs from the 9 in the update.
  raw.Exec(
      "UPDATE alarms SET created_at = '2020-01-02 03:04:05', updated_at = '2020-01-02 "
      "03:04:05', snooze_count = 4");
  auto marked = store_->GetAlarm(*id);
  ASSERT_TRUE(marked);

  // Empty texts count as new values, not as "leave it alone". The count is passed along but must
  // be ignored.
  Alarm change{.ID = *id,
               .Name = "",
               .Description = "",
               .Time = "",
               .Trigger = "",
               .SoundPath = "",
               .Enabled = false,
               .SnoozeCount = 9};
  ASSERT_TRUE(store_->UpdateAlarm(change));
  auto got = store_->GetAlarm(*id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "");
  EXPECT_EQ(got->Trigger, "");
  EXPECT_EQ(got->SoundPath, "");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->CreatedAt, marked->CreatedAt);
  EXPECT_EQ(got->LastTriggered, marked->LastTriggered);
  EXPECT_EQ(got->SnoozeCount, 4);
  EXPECT_GT(got->UpdatedAt, marked->UpdatedAt);
}

TEST_F(StoreTest, ToggleTwiceRestoresEnabledAndMovesUpdatedAt) {
  auto id = store_->CreateAlarm(makeAlarm("t", "05:00", true));
  ASSERT_TRUE(id);
  Raw raw(file_);
  // The alarm starts enabled, so the first toggle turns it off and the second turns it on again.
  for (bool expected : {false, true}) {
    // Set back before each toggle, since two toggles this close together could carry the same
    // time.
    raw.Exec("UPDATE alarms SET updated_at = '2001-01-01 00:00:00'");
    ASSERT_TRUE(store_->ToggleAlarm(*id));
    auto got = store_->GetAlarm(*id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Enabled, expected);
    EXPECT_GT(got->UpdatedAt, std::chrono::system_clock::now() - 1h);
  }
}

TEST_F(StoreTest, UnknownIdentifiersAndDeletion) {
  auto a = store_->CreateAlarm(makeAlarm("a", "01:00"));
  auto b = store_->CreateAlarm(makeAlarm("b", "02:00"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_->MarkTriggered(*b));
  // Deleting the highest identifier is the telling case. Without AUTOINCREMENT SQLite hands out
  // the highest existing one plus one, which would be b's again, and b's history would then seem
  // to belong to c.
  ASSERT_TRUE(store_->DeleteAlarm(*b));
  auto c = store_->CreateAlarm(makeAlarm("c", "03:00"));
  ASSERT_TRUE(c);
  EXPECT_GT(*c, *b) << "identifiers are never reused";

  Raw raw(file_);
  // History outlives its alarm. The schema declares a foreign key, but this row and the one for
  // 999 below can only exist while SQLite is not enforcing it.
  EXPECT_EQ(raw.Text("SELECT count(*) FROM alarm_history WHERE alarm_id = " + std::to_string(*b)),
            "1");

  const int64_t never = 999;
  auto missing = store_->GetAlarm(never);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no row"), std::string::npos);
  EXPECT_FALSE(store_->GetAlarm(*b));
  // Deleting an unknown alarm succeeds, because the wanted state already holds.
  EXPECT_TRUE(store_->DeleteAlarm(never));
  // A toggle answers with the alarm it changed, so a vanished one is an error.
  auto toggled = store_->ToggleAlarm(never);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().code(), base::Error::Code::NotFound);
  Alarm ghost = makeAlarm("ghost", "00:00");
  ghost.ID = never;
  // An edit of a vanished alarm must not look saved.
  auto updated = store_->UpdateAlarm(ghost);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code(), base::Error::Code::NotFound);
  EXPECT_EQ(updated.error().message(), file_.string() + ": alarm 999: no such alarm");
  // Marking does not depend on the alarm still being there: the history row is written all the
  // same.
  EXPECT_TRUE(store_->MarkTriggered(never));
  EXPECT_EQ(raw.Text("SELECT count(*) FROM alarm_history WHERE alarm_id = 999"), "1");
  auto list = store_->ListAlarms();
  ASSERT_TRUE(list);
  // a and c remain; the failed update must not have inserted the ghost.
  EXPECT_EQ(list->size(), 2u);
}

TEST(StoreMark, StoresLocalTimeWithOffsetAndZoneName) {
  struct Case {
    const char* zone;
    const char* offsetAndName;  // nullptr: take them from the zone data
  };
  // Kathmandu shows that minutes of the offset are kept. Zones without a letter abbreviation use
  // their number as the name, hence "+0300 +03".
  const Case cases[] = {
      {"Europe/Istanbul", "+0300 +03"},
      {"Asia/Kathmandu", "+0545 +0545"},
      {"America/Sao_Paulo", "-0300 -03"},
      {"Europe/Berlin", nullptr},
      {"UTC", "+0000 UTC"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const date::time_zone* z = zone(c.zone);
    auto s = Store::OpenPath(dir / "lumo.db", z);
    ASSERT_TRUE(s) << s.error().message();
    auto id = (*s)->CreateAlarm(makeAlarm("m", "12:00"));
    ASSERT_TRUE(id);
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE((*s)->MarkTriggered(*id));
    auto after = std::chrono::system_clock::now();

    Raw raw(dir / "lumo.db");
    std::string last = raw.Text("SELECT last_triggered FROM alarms").value_or("");
    // One marking writes both tables, with the same text.
    EXPECT_EQ(raw.Text("SELECT triggered_at FROM alarm_history"), last);
    std::string tail;
    if (c.offsetAndName) {
      tail = c.offsetAndName;
    } else {
      auto info = z->get_info(before);
      // Berlin's winter offset is one hour, so anything else on the day of the run means summer
      // time: "+0200 CEST" instead of "+0100 CET".
      bool summer = info.offset != std::chrono::hours(1);
      tail = summer ? "+0200 CEST" : "+0100 CET";
    }
    EXPECT_TRUE(isStoredTime(last, /*fraction=*/true, " " + tail)) << c.zone << ": " << last;

    auto got = (*s)->GetAlarm(*id);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->LastTriggered);
    // Unlike in the create test, the bound is not rounded down: last_triggered keeps its fraction,
    // and a time cut to seconds would fall before it.
    EXPECT_GE(*got->LastTriggered, before) << c.zone;
    EXPECT_LE(*got->LastTriggered, after) << c.zone;
  }
}

TEST_F(StoreTest, ReadsEveryStoredTimeForm) {
  auto id = store_->CreateAlarm(makeAlarm("x", "01:00"));
  ASSERT_TRUE(id);
  Raw raw(file_);
  using date::sys_days;
  using namespace date::literals;
  struct Case {
    std::string text;
    db::TimePoint want;
  };
  // A date alone means midnight UTC. In the last form 11:20:30.5 at +0100 is 10:20:30.5 UTC, and
  // the text behind the zone name has no effect.
  const Case cases[] = {
      {"2024-03-01T10:20:30Z", sys_days(2024_y / 3 / 1) + 10h + 20min + 30s},
      {"2024-03-01", sys_days(2024_y / 3 / 1)},
      {"2024-03-01 11:20:30.5 +0100 CET m=+0.001",
       sys_days(2024_y / 3 / 1) + 10h + 20min + 30s + 500ms},
  };
  for (const auto& c : cases) {
    raw.Exec("UPDATE alarms SET created_at = '" + c.text + "', last_triggered = '" + c.text + "'");
    auto got = store_->GetAlarm(*id);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->CreatedAt, c.want) << c.text;
    EXPECT_EQ(got->LastTriggered, c.want) << c.text;
  }
}

TEST_F(StoreTest, AnUnreadableRowIsSkippedReportedAndLeftAsItIs) {
  auto good = store_->CreateAlarm(makeAlarm("good", "01:00"));
  auto bad = store_->CreateAlarm(makeAlarm("bad", "02:00"));
  ASSERT_TRUE(good && bad);
  Raw raw(file_);
  // quote() shows the type along with the value, so NULL, the number 1700000000 and the text
  // 'yesterday' stay distinct. Joining a bare NULL with || would make the whole result NULL.
  const std::string rowSql =
      "SELECT quote(created_at) || quote(updated_at) || quote(last_triggered) || quote(enabled) || "
      "quote(description) || quote(time) || quote(snooze_count) FROM alarms WHERE id = " +
      std::to_string(*bad);
  // Each case spoils one column. An offset without a zone name is unreadable here. A NULL
  // last_triggered is not among the cases: it is the normal state of an alarm that has not rung.
  const std::string cases[] = {
      "created_at = 'yesterday'", "updated_at = NULL",
      "updated_at = 1700000000",  "last_triggered = '2024-01-01 10:00:00 +0100'",
      "last_triggered = X'00'",   "enabled = 2",
      "enabled = 'yes'",          "enabled = NULL",
      "description = NULL",       "time = NULL",
      "snooze_count = 'many'",
  };
  for (const auto& set : cases) {
    raw.Exec("UPDATE alarms SET " + set + " WHERE id = " + std::to_string(*bad));
    const auto stored = raw.Text(rowSql);

    auto listing = store_->ListAlarmsReport();
    ASSERT_TRUE(listing) << set << ": " << listing.error().message();
    ASSERT_EQ(listing->alarms.size(), 1u) << set;
    EXPECT_EQ(listing->alarms[0].ID, *good) << set;
    // The skipped identifier lets a caller tell a damaged alarm from one that is not there.
    EXPECT_EQ(listing->skipped, std::vector<int64_t>{*bad}) << set;
    auto plain = store_->ListAlarms();
    ASSERT_TRUE(plain) << set;
    EXPECT_EQ(*plain, listing->alarms) << set;
    // The row is there: asked for alone, it is unreadable, not missing.
    auto one = store_->GetAlarm(*bad);
    ASSERT_FALSE(one) << set;
    EXPECT_EQ(one.error().code(), base::Error::Code::Unreadable) << set;
    const std::string what = "alarm " + std::to_string(*bad) + " could not be read";
    EXPECT_TRUE(one.error().message().starts_with(file_.string() + ": " + what + ": "))
        << one.error().message();
    // The cause is the short form, without the file name in front or the detail behind.
    EXPECT_EQ(one.error().cause(), what);
    // Reading must not repair or blank the row, so whatever it still holds is not lost.
    EXPECT_EQ(raw.Text(rowSql), stored) << set << ": the row was changed";

    // Put the row right again for the next case.
    raw.Exec(
        "UPDATE alarms SET created_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, "
        "last_triggered = NULL, enabled = 1, description = '', time = '02:00', "
        "snooze_count = 0");
    // Shows that the skipping left no trace in the store, and that the next case starts with two
    // readable rows.
    listing = store_->ListAlarmsReport();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->alarms.size(), 2u) << "after " << set;
    EXPECT_TRUE(listing->skipped.empty()) << "after " << set;
  }
}

TEST_F(StoreTest, SeveralUnreadableRowsAreReportedInListOrder) {
  std::vector<int64_t> ids;
  // Created out of time order, so identifiers and list order disagree: ids[0] is 05:00, ids[1] is
  // 01:00 and ids[4] is 04:00. Sorted by time the broken ones come as 1, 4, 0, and ids[3] at 02:00
  // precedes ids[2] at 03:00 among the good ones.
  for (const char* t : {"05:00", "01:00", "03:00", "02:00", "04:00"}) {
    auto id = store_->CreateAlarm(makeAlarm(std::string("a") + t, t));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  Raw raw(file_);
  // The rows at 05:00, 01:00 and 04:00 break; list order is by time.
  raw.Exec("UPDATE alarms SET created_at = 'never' WHERE id IN (" + std::to_string(ids[0]) + ", " +
           std::to_string(ids[1]) + ", " + std::to_string(ids[4]) + ")");
  auto listing = store_->ListAlarmsReport();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->skipped, (std::vector<int64_t>{ids[1], ids[4], ids[0]}));
  ASSERT_EQ(listing->alarms.size(), 2u);
  EXPECT_EQ(listing->alarms[0].ID, ids[3]);
  EXPECT_EQ(listing->alarms[1].ID, ids[2]);
}

TEST_F(StoreTest, ATableThatCannotBeReadFailsTheListingNamingTheFile) {
  ASSERT_TRUE(store_->CreateAlarm(makeAlarm("a", "01:00")));
  Raw raw(file_);
  raw.Exec("ALTER TABLE alarms RENAME TO gone");
  auto listing = store_->ListAlarmsReport();
  // One bad row is skipped, but a table that cannot be read must fail as a whole. An empty list
  // would look as if there were no alarms.
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message().rfind(file_.string() + ": ", 0), 0u)
      << listing.error().message();
  EXPECT_NE(listing.error().message().find("no such table"), std::string::npos);
  EXPECT_FALSE(store_->ListAlarms());
}

TEST_F(StoreTest, OthersChangesMoveOnlyWhenAnotherConnectionCommits) {
  auto first = store_->Version();
  ASSERT_TRUE(first);
  EXPECT_EQ(store_->Version(), first) << "nothing changed";

  Raw raw(file_);
  // name and trigger are given because both are NOT NULL and have no default.
  raw.Exec("INSERT INTO alarms (name, trigger) VALUES ('other', 'once')");
  auto moved = store_->Version();
  ASSERT_TRUE(moved);
  // The counts are compared for being different, not for being larger; a change is what counts.
  EXPECT_NE(moved->otherChanges, first->otherChanges);

  // Its own writes move only its own count.
  ASSERT_TRUE(store_->CreateAlarm(makeAlarm("own", "01:00")));
  auto own = store_->Version();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->otherChanges, moved->otherChanges);
  EXPECT_NE(own->ownChanges, moved->ownChanges);
}

TEST_F(StoreTest, AnotherConnectionsCommitIsSeenAfterAQuietSpellInQuickSuccessionAndThroughALog) {
  // The version trusts the file's look only after a quiet spell: let it be quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  auto quiet = store_->Version();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(store_->Version(), quiet) << "nothing changed";

  Raw raw(file_);
  // Holds the count of the latest look, so each commit has to show up by itself and not just the
  // first of the five.
  int64_t seen = quiet->otherChanges;
  for (int i = 0; i < 5; ++i) {
    // Commits closer together than any file-time tick, each looked for at once.
    raw.Exec("INSERT INTO alarms (name, trigger) VALUES ('other', 'once')");
    auto v = store_->Version();
    ASSERT_TRUE(v);
    EXPECT_NE(v->otherChanges, seen) << "commit " << i;
    seen = v->otherChanges;
  }
  EXPECT_EQ(store_->Version()->otherChanges, seen);

  // Commits to a write-ahead log leave the file itself as it was.
  raw.Exec("PRAGMA journal_mode=WAL");
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  // The baseline is read after the switch to the log and the second wait, so that the switch
  // itself is not taken for the change looked for below.
  seen = store_->Version()->otherChanges;
  raw.Exec("INSERT INTO alarms (name, trigger) VALUES ('logged', 'once')");
  // This commit went to the separate log, so a look at the database file's size and time alone
  // would miss it.
  EXPECT_NE(store_->Version()->otherChanges, seen);
}

TEST_F(StoreTest, TextsRoundTripByteForByte) {
  std::string allBytes;
  // Bytes 1 to 255; zero is left out.
  for (int b = 1; b < 256; ++b) allBytes += static_cast<char>(b);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The texts hold quotes and SQL, bytes that are not valid UTF-8 (0xC3 needs a continuation byte,
  // and 0x28 is none), one mebibyte of letters, nothing at all, and SQL parameter marks. They pass
  // unchanged only if they are bound as values and not pasted into the statement.
  const std::string texts[] = {
      "it's \"quoted\"'); DROP TABLE alarms; --",
      allBytes,
      "\xC3\x28\xFF\xFE broken",
      big,
      "",
      "? ?1 :name",
  };
  for (const auto& t : texts) {
    Alarm a{.Name = t, .Description = t, .Time = t, .Trigger = t, .SoundPath = t, .Enabled = true};
    auto id = store_->CreateAlarm(a);
    ASSERT_TRUE(id) << id.error().message();
    auto got = store_->GetAlarm(*id);
    ASSERT_TRUE(got) << got.error().message();
    for (const auto* field :
         {&got->Name, &got->Description, &got->Time, &got->Trigger, &got->SoundPath}) {
      // Compared inside EXPECT_TRUE so that a mismatch prints two lengths and not a megabyte of
      // text.
      EXPECT_TRUE(*field == t) << "length " << field->size() << " vs " << t.size();
    }
    a.ID = *id;
    a.Name = t + t;
    ASSERT_TRUE(store_->UpdateAlarm(a));
    got = store_->GetAlarm(*id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Name == t + t);
  }
  auto list = store_->ListAlarms();
  ASSERT_TRUE(list);
  // The count also shows that the DROP TABLE inside the first text was stored and not run.
  EXPECT_EQ(list->size(), std::size(texts));
}

TEST_F(StoreTest, CallsAfterCloseFailCleanly) {
  EXPECT_TRUE(store_->Close());
  // Closing again succeeds, so an explicit Close may be followed by another.
  EXPECT_TRUE(store_->Close());
  EXPECT_FALSE(store_->ListAlarms());
  EXPECT_FALSE(store_->CreateAlarm(makeAlarm("x", "00:00")));
  EXPECT_FALSE(store_->MarkTriggered(1));
  EXPECT_FALSE(store_->SaveSettings(db::DefaultSettings()));
  // LoadSettings returns plain settings with no room for an error, so after closing it answers
  // with the defaults, while the calls above report failure.
  EXPECT_EQ(store_->LoadSettings(), db::DefaultSettings());
}

}  // namespace
