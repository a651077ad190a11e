#include "host/sleep_inhibitor.hpp"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/probe.hpp"
#include "player/fake_bin.hpp"

namespace {

using lumo_test::Ended;
using lumo_test::Eventually;
using lumo_test::FakeBin;
using lumo_test::ShQuote;

// A systemd-inhibit that logs its arguments, then runs the command after its options as a
// child the way the real one does, logging the command's pid to "command".
void addFakeInhibit(const FakeBin& bin) {
  bin.AddLogging("systemd-inhibit",
                 "while [ $# -gt 0 ]; do case \"$1\" in --*) shift ;; *) break ;; esac; done\n"
                 "\"$@\" &\n"
                 "echo \"command $!\" >> " +
                     ShQuote(bin.Log("command")) +
                     "\n"
                     "wait\n");
}

std::string expectedLine(pid_t inhibitPid, pid_t owner) {
  return "systemd-inhibit " + std::to_string(inhibitPid) +
         " [--what=sleep:idle] [--mode=block] [--who=lumo] [--why=An alarm is ringing] [tail]"
         " [--pid=" +
         std::to_string(owner) + "] [-f] [/dev/null]";
}

// The pids of the n-th start: systemd-inhibit's and its command's, once both have logged.
std::pair<pid_t, pid_t> started(const FakeBin& bin, size_t n) {
  EXPECT_TRUE(Eventually(
      [&] { return bin.LoggedPids().size() >= n && bin.LoggedPids("command").size() >= n; }));
  const auto inhibits = bin.LoggedPids();
  const auto commands = bin.LoggedPids("command");
  if (inhibits.size() < n || commands.size() < n) return {0, 0};
  return {inhibits[n - 1], commands[n - 1]};
}

TEST(SleepInhibitorTest, HeldFromTakeUntilRelease) {
  FakeBin bin;
  addFakeInhibit(bin);
  host::SleepInhibitor inhibitor;
  EXPECT_FALSE(inhibitor.Held());

  inhibitor.Take();
  const auto [inhibit, command] = started(bin, 1);
  ASSERT_GT(inhibit, 0);
  EXPECT_EQ(bin.LogLines(), std::vector<std::string>{expectedLine(inhibit, ::getpid())});
  EXPECT_TRUE(inhibitor.Held());

  // Taken again while held: still the one.
  inhibitor.Take();
  EXPECT_TRUE(inhibitor.Held());
  EXPECT_EQ(bin.LogLines().size(), 1u);
  EXPECT_FALSE(Ended(inhibit));

  // Let go: both processes have ended by the time Release returns.
  inhibitor.Release();
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_TRUE(lumo_test::ProcessGone(inhibit));
  EXPECT_TRUE(Eventually([&] { return Ended(command); }));
  inhibitor.Release();  // nothing left to let go

  // The next ring takes it anew; its end goes with the inhibitor.
  pid_t second = 0, secondCommand = 0;
  {
    host::SleepInhibitor scoped;
    scoped.Take();
    std::tie(second, secondCommand) = started(bin, 2);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, inhibit);
    EXPECT_TRUE(scoped.Held());
  }
  EXPECT_TRUE(lumo_test::ProcessGone(second));
  EXPECT_TRUE(Eventually([&] { return Ended(secondCommand); }));
  EXPECT_TRUE(bin.Overlaps().empty());
}

TEST(SleepInhibitorTest, NothingWithoutSystemdInhibit) {
  FakeBin bin;  // PATH holds no systemd-inhibit
  host::SleepInhibitor inhibitor;
  inhibitor.Take();
  EXPECT_FALSE(inhibitor.Held());
  inhibitor.Release();
  EXPECT_FALSE(inhibitor.Held());
}

TEST(SleepInhibitorTest, OneThatIsRefusedIsTriedAgainAtTheNextTake) {
  // Without logind systemd-inhibit fails at once.
  FakeBin bin;
  bin.AddLogging("systemd-inhibit", "echo 'Failed to connect to bus' >&2\nexit 1");
  host::SleepInhibitor inhibitor;
  inhibitor.Take();
  ASSERT_TRUE(Eventually([&] { return bin.LogLines().size() == 1 && !inhibitor.Held(); }));
  inhibitor.Take();
  ASSERT_TRUE(Eventually([&] { return bin.LogLines().size() == 2 && !inhibitor.Held(); }));
  for (pid_t pid : bin.LoggedPids()) EXPECT_TRUE(lumo_test::ProcessGone(pid));
}

TEST(SleepInhibitorTest, TheLockGoesWhenItsOwnerIsKilled) {
  FakeBin bin;
  addFakeInhibit(bin);
  auto owner = base::StartReading(lumo_test::ProbeArgv({"inhibit"}));
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  ASSERT_EQ(lumo_test::ReadLine(*owner), "taken");
  const auto [inhibit, command] = started(bin, 1);
  ASSERT_GT(inhibit, 0);
  EXPECT_EQ(bin.LogLines(), std::vector<std::string>{expectedLine(inhibit, owner->Pid())});
  EXPECT_FALSE(Ended(command));

  // No destructor runs: the command notices that its owner is gone, and the lock goes with it.
  ASSERT_TRUE(owner->Kill(SIGKILL).has_value());
  ASSERT_TRUE(owner->Wait().has_value());
  EXPECT_TRUE(Eventually([&] { return Ended(command) && Ended(inhibit); }));
}

}  // namespace
