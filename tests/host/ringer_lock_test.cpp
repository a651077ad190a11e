/*
 * Checks the lock that lets one process at a time ring for a store, held on a file named after the
 * store's path. The fixture gives each test its own paths; the test then sets what Acquire grants
 * or refuses against what Holder reports. The kernel's lock decides who holds it, while the text
 * in the file, a pid and a kind, just names the holder, and several tests make the two disagree.
 * Other processes come in as the probe or flock(1).
 */
#include "host/ringer_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/probe.hpp"
#include "player/fake_bin.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using host::RingerKind;
using host::RingerLock;
using lumo_test::ReadFile;

std::string busyText(const std::string& db, pid_t pid) {
  return "another lumo host already serves " + db + " (pid " + std::to_string(pid) + ")";
}

class RingerLockTest : public ::testing::Test {
 protected:
  // Declared first because db_ is built from it and lock_ from db_; members are initialised in
  // this order.
  lumo_test::TempDir dir_;
  // A blank in the name: the path is named as it is.
  std::string db_ = (dir_.path() / "my lumo.db").string();
  std::string lock_ = RingerLock::LockPath(db_);
};

TEST_F(RingerLockTest, OneHolderAtATimeInOneProcess) {
  auto no = RingerLock::Holder(db_);
  ASSERT_TRUE(no.has_value()) << no.error().message();
  EXPECT_FALSE(no->has_value()) << "no lock file: nobody serves";

  std::optional<RingerLock> first;
  {
    auto r = RingerLock::Acquire(db_, RingerKind::Host);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    first.emplace(std::move(*r));
  }
  EXPECT_EQ(lock_, db_ + ".lock");

  // A second open of the same file, in the same process, is refused all the same.
  auto second = RingerLock::Acquire(db_, RingerKind::Service);
  // A record lock of fcntl(2) would let the same process in twice; this refusal holds per open
  // file.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), busyText(db_, ::getpid()));
  EXPECT_EQ(second.error().code(), base::Error::Code::Busy);

  auto holder = RingerLock::Holder(db_);
  ASSERT_TRUE(holder.has_value() && holder->has_value());
  EXPECT_EQ((*holder)->pid, ::getpid());
  EXPECT_EQ((*holder)->kind, RingerKind::Host);
  // Looking did not take it.
  EXPECT_FALSE(RingerLock::Acquire(db_, RingerKind::Service).has_value());

  // Moved, it is still held; moved over another store's lock, that one is let go.
  const std::string other = (dir_.path() / "other.db").string();
  auto otherLock = RingerLock::Acquire(other, RingerKind::Host);
  ASSERT_TRUE(otherLock.has_value()) << otherLock.error().message();
  *otherLock = std::move(*first);
  // Destroys the moved-from object. It no longer owns the lock, so its end must neither release it
  // nor empty the file.
  first.reset();
  EXPECT_FALSE(RingerLock::Acquire(db_, RingerKind::Service).has_value());
  auto otherHolder = RingerLock::Holder(other);
  ASSERT_TRUE(otherHolder.has_value());
  EXPECT_FALSE(otherHolder->has_value());
  EXPECT_EQ(ReadFile(RingerLock::LockPath(other)), "");

  // Let go, it is free for the next, and the file names no one.
  { RingerLock gone = std::move(*otherLock); }
  EXPECT_EQ(ReadFile(lock_), "");
  auto after = RingerLock::Holder(db_);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());

  auto third = RingerLock::Acquire(db_, RingerKind::Service);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  auto now = RingerLock::Holder(db_);
  ASSERT_TRUE(now.has_value() && now->has_value());
  EXPECT_EQ((*now)->kind, RingerKind::Service);
}

TEST_F(RingerLockTest, HolderInAnotherProcessAndItsDeath) {
  auto child = base::StartReading(lumo_test::ProbeArgv({"lock", db_, "service"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The probe prints this only after Acquire has returned, so from here on the child surely holds
  // the lock.
  ASSERT_EQ(lumo_test::ReadLine(*child), "locked");

  auto holder = RingerLock::Holder(db_);
  ASSERT_TRUE(holder.has_value() && holder->has_value());
  EXPECT_EQ((*holder)->pid, child->Pid());
  EXPECT_EQ((*holder)->kind, RingerKind::Service);

  auto refused = RingerLock::Acquire(db_, RingerKind::Host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), busyText(db_, child->Pid()));

  // Killed, it leaves its name in the file but no lock: the next takes it over.
  const pid_t dead = child->Pid();
  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  // The kernel drops the lock once the dead process's descriptors are closed; waiting for its end
  // keeps the next calls from racing with that.
  ASSERT_TRUE(child->Wait().has_value());
  EXPECT_EQ(ReadFile(lock_), std::to_string(dead) + " service\n");
  // The text still names a pid, yet Holder answers nobody, because it goes by the lock and not by
  // the text.
  auto stale = RingerLock::Holder(db_);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value());

  auto taken = RingerLock::Acquire(db_, RingerKind::Host);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(ReadFile(lock_), std::to_string(::getpid()) + " host\n");

  // And the other way round: a second process is refused while we hold it.
  auto second = base::StartReading(lumo_test::ProbeArgv({"lock", db_, "service"}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(lumo_test::ReadLine(*second), "error: " + busyText(db_, ::getpid()));
  (void)second->Kill(SIGKILL);
  (void)second->Wait();
}

TEST_F(RingerLockTest, HeldByAProgramThatNamesNoOne) {
  // flock(1) holds it and writes nothing: the holder is there, only its pid is not known.
  auto flock = base::FindExecutable("flock");
  if (!flock) GTEST_SKIP() << "no flock program";
  // flock runs sleep as a child that inherits the locked descriptor. Killing flock alone would
  // leave sleep holding the lock, hence the kill of the whole group at the end.
  auto child = base::Start({*flock, "-n", lock_, "sleep", "infinity"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::optional<host::LockHolder> seen;
  ASSERT_TRUE(lumo_test::Eventually([&] {
    auto h = RingerLock::Holder(db_);
    if (h && h->has_value()) seen = **h;
    return seen.has_value();
  }));
  EXPECT_EQ(seen->pid, 0);
  EXPECT_FALSE(seen->kind.has_value());
  auto refused = RingerLock::Acquire(db_, RingerKind::Host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "another lumo host already serves " + db_);
  (void)child->KillGroup(SIGKILL);
  (void)child->Wait();
}

TEST_F(RingerLockTest, TheFileIsPrivateClosedOnExecAndHoldsOnlyTheName) {
  // Left by someone else with a wider mode and a longer text.
  lumo_test::WriteFile(lock_, "999999 service and more\nsecond line\n");
  // An existing file keeps its mode when opened, as the mode given to open(2) counts only for a
  // file it creates, so Acquire has to narrow 0644 to 0600 itself.
  ASSERT_EQ(::chmod(lock_.c_str(), 0644), 0);
  auto lock = RingerLock::Acquire(db_, RingerKind::Host);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  // The old text was longer than the new one; unless it is cut off, its tail would follow the new
  // name.
  EXPECT_EQ(ReadFile(lock_), std::to_string(::getpid()) + " host\n");
  struct stat st;
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != fs::path(lock_)) continue;
    ++found;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Exactly one: zero would mean the loop checked no descriptor, two that Acquire left a second
  // one open.
  EXPECT_EQ(found, 1);
}

TEST_F(RingerLockTest, ALockPathThatIsNotAPlainFileIsRefused) {
  const fs::path target = dir_.path() / "precious";
  lumo_test::WriteFile(target, "keep me\n");

  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(target, lock_); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0); }},
      {"a directory", [&] { fs::create_directory(lock_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the round before made. A symbolic link is removed itself, not the file it points
    // to, so target survives.
    fs::remove_all(lock_);
    c.make();
    auto lock = RingerLock::Acquire(db_, RingerKind::Host);
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().message().find(lock_), std::string::npos) << lock.error().message();
    // Holder reports an error here too, not an empty holder, so such a path is not taken for a
    // free lock. For the FIFO, both calls must also return without waiting for a peer to open it.
    EXPECT_FALSE(RingerLock::Holder(db_).has_value());
  }
  EXPECT_EQ(ReadFile(target), "keep me\n");

  // No directory for it: an error, nothing made.
  const std::string nowhere = (dir_.path() / "missing" / "lumo.db").string();
  // Acquire has to create the file and fails without its directory, while Holder takes the missing
  // path as nobody serving.
  auto lock = RingerLock::Acquire(nowhere, RingerKind::Host);
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().message().find("No such file or directory"), std::string::npos);
  auto holder = RingerLock::Holder(nowhere);
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(holder->has_value());
}

}  // namespace
