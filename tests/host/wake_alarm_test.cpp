#include "host/wake_alarm.hpp"

#include <fcntl.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/probe.hpp"
#include "player/fake_bin.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using host::WakeAlarm;

// What /proc says of the timer: its clock and the time left until it fires.
struct TimerInfo {
  int clockid = -1;
  std::chrono::nanoseconds left{-1};
};

// Reads the clockid and it_value lines that the kernel gives for a timerfd; nullopt unless both
// are there. For instance "it_value: (3539, 500000000)" gives 3539.5 s left.
std::optional<TimerInfo> readInfo(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::optional<int> clockid;
  std::optional<std::chrono::nanoseconds> left;
  for (std::string line; std::getline(in, line);) {
    int id = 0;
    long long s = 0, ns = 0;
    if (std::sscanf(line.c_str(), "clockid: %d", &id) == 1) clockid = id;
    if (std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &s, &ns) == 2) {
      left = std::chrono::seconds(s) + std::chrono::nanoseconds(ns);
    }
  }
  if (!clockid || !left) return std::nullopt;
  return TimerInfo{*clockid, *left};
}

// The errno the stand-in timerfd_create fails with.
int gCreateErrno = 0;
int failingCreate(int, int) {
  errno = gCreateErrno;
  return -1;
}

TEST(WakeAlarmTest, ArmedBeforeTheRingReArmedAndDisarmed) {
  WakeAlarm alarm;
  if (!alarm.Capable()) {
    // A machine without the clock (or us without the capability) must at least say so.
    EXPECT_TRUE(alarm.Reason() == "no wake-capable clock" || alarm.Reason() == "no CAP_WAKE_ALARM")
        << alarm.Reason();
    EXPECT_EQ(alarm.Warning(),
              "Warning: this machine will not wake from sleep for alarms (" + alarm.Reason() + ")");
    GTEST_SKIP() << "cannot set wake alarms here: " << alarm.Reason();
  }
  EXPECT_EQ(alarm.Warning(), "");
  EXPECT_EQ(alarm.Reason(), "");
  EXPECT_EQ(alarm.ArmedFor(), std::nullopt);
  EXPECT_TRUE(::fcntl(alarm.Fd(), F_GETFD) & FD_CLOEXEC);

  struct Case {
    const char* what;
    Clock::duration ringIn;
    Clock::duration wakeIn;  // from now, as the timer should show it
  };
  // The wake comes a minute before the ring when that is still ahead, else at the ring: 2 h 30 s
  // gives 2 h less 30 s, but 30 s stays 30 s. One alarm runs through all rounds, so each Arm must
  // replace the time set before.
  const Case cases[] = {
      {"an hour ahead: a minute early", 1h, 1h - 60s},
      {"moved later: armed again", 2h + 30s, 2h - 30s},
      {"within the minute: at the ring itself", 30s, 30s},
      {"moved earlier again", 10min, 9min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ring = Clock::now() + c.ringIn;
    ASSERT_TRUE(alarm.Arm(ring).has_value());
    EXPECT_EQ(alarm.ArmedFor(), ring);
    const auto shown = Clock::now();
    auto info = readInfo(alarm.Fd());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->clockid, CLOCK_REALTIME_ALARM);
    // ring - c.ringIn is the moment the round began. For a ring in 3600 s the wake is due 3540 s
    // after it, less the time that passed until shown was read; the second allowed covers the
    // delay before readInfo.
    const auto expected = ring - c.ringIn + c.wakeIn - shown;
    EXPECT_LE(std::chrono::abs(info->left - expected), 1s)
        << "left " << info->left.count() << " ns, expected " << expected.count() << " ns";
  }

  ASSERT_TRUE(alarm.Disarm().has_value());
  EXPECT_EQ(alarm.ArmedFor(), std::nullopt);
  auto info = readInfo(alarm.Fd());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->left, 0ns);

  // A ring already past does not fail or disarm by accident: it has simply fired.
  const auto past = Clock::now() - 5min;
  ASSERT_TRUE(alarm.Arm(past).has_value());
  // A one-shot timer that has fired shows zero time left, just like a disarmed one, so ArmedFor is
  // what tells the two apart.
  EXPECT_EQ(alarm.ArmedFor(), past);
}

TEST(WakeAlarmTest, WithoutTheCapabilityItWarns) {
  const std::string warning =
      "Warning: this machine will not wake from sleep for alarms (no CAP_WAKE_ALARM)";
  // The probe, started with the capability taken away (as root we have it ourselves).
  std::vector<std::string> argv;
  if (auto setpriv = base::FindExecutable("setpriv")) {
    // Both sets have to lose it: on exec, root gets back what is in either its inheritable or its
    // bounding set.
    argv = lumo_test::ProbeArgv({"wake"},
                                {*setpriv, "--inh-caps=-wake_alarm", "--bounding-set=-wake_alarm"});
  } else if (auto capsh = base::FindExecutable("capsh")) {
    // capsh runs what follows "--" through a shell.
    argv = {*capsh, "--drop=cap_wake_alarm", "--", "-c",
            lumo_test::ShQuote(LUMO_HOST_PROBE) + " wake"};
  } else {
    // With neither tool the check still runs in this process, provided it lacks the capability
    // itself.
    WakeAlarm alarm;
    if (alarm.Reason() != "no CAP_WAKE_ALARM") GTEST_SKIP() << "no setpriv or capsh";
    EXPECT_EQ(alarm.Warning(), warning);
    return;
  }
  auto child = base::StartReading(argv);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto out = base::ReadAllAndWait(*child, 15s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, warning + "\n");
}

TEST(WakeAlarmTest, EachFailureToCreateNamesItsReasonAndArmsNothing) {
  struct Case {
    int err;
    std::string reason;
  };
  const Case cases[] = {
      {EPERM, "no CAP_WAKE_ALARM"},      {EINVAL, "no wake-capable clock"},
      {ENODEV, "no wake-capable clock"}, {EOPNOTSUPP, "no wake-capable clock"},
      {524, "no wake-capable clock"},  // the kernel's ENOTSUPP
      {EMFILE, std::strerror(EMFILE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    gCreateErrno = c.err;
    WakeAlarm alarm(failingCreate);
    EXPECT_FALSE(alarm.Capable());
    EXPECT_EQ(alarm.Fd(), -1);
    EXPECT_EQ(alarm.Reason(), c.reason);
    EXPECT_EQ(alarm.Warning(),
              "Warning: this machine will not wake from sleep for alarms (" + c.reason + ")");
    // Without a timer, Arm and Disarm still succeed and leave nothing armed, so a caller can use
    // them without asking Capable first.
    EXPECT_TRUE(alarm.Arm(Clock::now() + 1h).has_value());
    EXPECT_EQ(alarm.ArmedFor(), std::nullopt);
    EXPECT_TRUE(alarm.Disarm().has_value());
  }
}

}  // namespace
