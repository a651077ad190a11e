#pragma once
// Wakes a suspended machine shortly before the next ring: one timerfd on
// CLOCK_REALTIME_ALARM, which the kernel programs into the RTC when the system suspends.
//
// The timer only wakes the machine; ringing stays the scheduler's job. Nobody reads or
// polls the descriptor, so a timer that has expired (it stays readable until it is set
// again) costs nothing and makes nothing spin; setting it again clears its count.
//
// Setting alarm timers needs CAP_WAKE_ALARM and a wake-capable clock. Without either the
// alarm is made anyway, not capable: it says why once (Warning()) and Arm/Disarm do
// nothing, so callers need no second path.
//
// Safe to use from several threads.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace host {

class WakeAlarm {
 public:
  using Clock = std::chrono::system_clock;
  // How long before a ring the machine is woken: time to resume and settle before the sound.
  static constexpr std::chrono::seconds kLead{60};

  // timerfd_create, or a stand-in with its contract (a descriptor, or -1 and errno).
  using CreateFn = int (*)(int clockid, int flags);

  // Opens the timer through `create`.
  explicit WakeAlarm(CreateFn create = nullptr);
  WakeAlarm(const WakeAlarm&) = delete;
  WakeAlarm& operator=(const WakeAlarm&) = delete;

  // Whether the machine can be woken: the timer could be made.
  bool Capable() const { return static_cast<bool>(fd_); }
  // Why it cannot ("no CAP_WAKE_ALARM", "no wake-capable clock"); empty when capable.
  const std::string& Reason() const { return reason_; }
  // The pre-flight warning that says so; empty when capable.
  std::string Warning() const;

  // Sets the timer to wake the machine kLead before `ring`, replacing what it was set for.
  // A ring closer than that wakes at the ring itself, so that a suspend in its last minute
  // still ends in time for it.
  base::Result<void> Arm(Clock::time_point ring);
  // No ring ahead: the timer wakes nothing.
  base::Result<void> Disarm();

  // The ring the timer is set for; nothing while disarmed (or not capable).
  std::optional<Clock::time_point> ArmedFor() const;

  // The timer's descriptor, -1 when not capable: for looking at it (/proc/self/fdinfo),
  // not for reading.
  int Fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::string reason_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> armedFor_;
};

}  // namespace host
