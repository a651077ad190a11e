#pragma once
// Keeps the machine awake while an alarm rings: a logind inhibitor lock ("sleep:idle",
// mode "block", who "lumo", why "An alarm is ringing"), held by a `systemd-inhibit` child
// for as long as it runs.
//
// The child waits on this process (`tail --pid`), so the lock goes within a second of our
// end even when nothing could end the child: a kill, or an exit that skips destructors.
// Where `systemd-inhibit` is not on PATH, or logind refuses it, nothing is held and nothing
// is said: the alarm rings all the same.
//
// Safe to use from several threads.

#include <mutex>

#include "base/process.hpp"

namespace host {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  // Lets the lock go.
  ~SleepInhibitor();

  // Takes the lock; does nothing while it is held already.
  void Take();
  // Lets it go: the child is ended and reaped before this returns.
  void Release();

  // Whether a child holding the lock runs.
  bool Held();

 private:
  bool runningLocked();

  std::mutex mu_;
  base::Child child_;
};

}  // namespace host
