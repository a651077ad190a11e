#include "host/sleep_inhibitor.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace host {
namespace {

// How long the child has to end after SIGTERM before it is killed.
constexpr std::chrono::milliseconds kTermWait{1000};

}  // namespace

SleepInhibitor::~SleepInhibitor() {
  Release();
}

bool SleepInhibitor::runningLocked() {
  if (child_.Done()) return false;
  // One that ended by itself (logind refused it) is reaped here.
  auto ended = child_.WaitFor(std::chrono::milliseconds(0));
  return ended && !ended->has_value();
}

void SleepInhibitor::Take() {
  std::lock_guard lock(mu_);
  if (runningLocked()) return;
  if (!base::FindExecutable("systemd-inhibit")) return;
  const std::vector<std::string> argv = {"systemd-inhibit",
                                         "--what=sleep:idle",
                                         "--mode=block",
                                         "--who=lumo",
                                         "--why=An alarm is ringing",
                                         "tail",
                                         "--pid=" + std::to_string(::getpid()),
                                         "-f",
                                         "/dev/null"};
  // A child that cannot start holds nothing; the alarm rings without it.
  if (auto child = base::Start(argv)) child_ = std::move(*child);
}

void SleepInhibitor::Release() {
  std::lock_guard lock(mu_);
  if (child_.Done()) return;
  // The whole group: systemd-inhibit and the command it waits for.
  (void)child_.KillGroup(SIGTERM);
  auto ended = child_.WaitFor(kTermWait);
  if (ended && ended->has_value()) return;
  (void)child_.KillGroup(SIGKILL);
  (void)child_.Wait();
}

bool SleepInhibitor::Held() {
  std::lock_guard lock(mu_);
  return runningLocked();
}

}  // namespace host
