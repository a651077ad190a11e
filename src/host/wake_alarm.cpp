#include "host/wake_alarm.hpp"

#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace host {
namespace {

// The kernel's own ENOTSUPP, which a path of its alarm timers may let out unchanged.
constexpr int kKernelEnotsupp = 524;

std::string reasonFor(int err) {
  switch (err) {
    case EPERM:
      return "no CAP_WAKE_ALARM";
    case EINVAL:
    case ENODEV:
    case EOPNOTSUPP:
    case kKernelEnotsupp:
      return "no wake-capable clock";
    default:
      return std::strerror(err);
  }
}

int createTimer(int clockid, int flags) {
  return ::timerfd_create(clockid, flags);
}

timespec toTimespec(WakeAlarm::Clock::time_point t) {
  using namespace std::chrono;
  // An it_value of zero would disarm, so an instant at or before the epoch becomes the
  // first nanosecond after it.
  const auto ns = std::max(duration_cast<nanoseconds>(t.time_since_epoch()), nanoseconds(1));
  const auto s = duration_cast<seconds>(ns);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>((ns - s).count())};
}

}  // namespace

WakeAlarm::WakeAlarm(CreateFn create) {
  if (!create) create = createTimer;
  // Non-blocking too, so that a stray read could never hang on it.
  fd_.reset(create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd_) reason_ = reasonFor(errno);
}

std::string WakeAlarm::Warning() const {
  if (Capable()) return "";
  return "Warning: this machine will not wake from sleep for alarms (" + reason_ + ")";
}

base::Result<void> WakeAlarm::Arm(Clock::time_point ring) {
  if (!Capable()) return {};
  std::lock_guard lock(mu_);
  const auto early = ring - kLead;
  itimerspec when{};
  when.it_value = toTimespec(early > Clock::now() ? early : ring);
  if (::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno("set wake alarm"));
  }
  armedFor_ = ring;
  return {};
}

base::Result<void> WakeAlarm::Disarm() {
  if (!Capable()) return {};
  std::lock_guard lock(mu_);
  // A stopped alarm timer keeps its old expiry, and the kernel goes on showing the time
  // left to it (in /proc and timerfd_gettime) as if it were still set. Moved to an instant
  // long past first, it fires at once (we are awake) and then shows nothing left.
  itimerspec past{};
  past.it_value.tv_nsec = 1;
  const itimerspec off{};
  if (::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &past, nullptr) != 0 ||
      ::timerfd_settime(fd_.get(), 0, &off, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno("disarm wake alarm"));
  }
  armedFor_.reset();
  return {};
}

std::optional<WakeAlarm::Clock::time_point> WakeAlarm::ArmedFor() const {
  std::lock_guard lock(mu_);
  return armedFor_;
}

}  // namespace host
