#pragma once
// Desktop notifications through "notify-send", run as a child like the other
// programs. The texts given here must already be printable.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace player {

// notify-send is on PATH and there is a display to show it on.
bool NotificationsAvailable();

// The notification of a firing, with the two actions it offers.
std::vector<std::string> FiringNotificationArgv(const std::string& name,
                                                const std::string& description);
// The notification of a missed alarm, without actions.
std::vector<std::string> MissedNotificationArgv(const std::string& name,
                                                const std::string& minuteText);

// A running notify-send whose output is read for the action the user chose.
class Notification {
 public:
  // Nothing when it cannot be started.
  static std::shared_ptr<Notification> Start(const std::vector<std::string>& argv);

  // Blocks until the notification's program ends, reaps it, and gives the action
  // it printed: "snooze", "dismiss", or "" for anything else.
  std::string WaitForAction();

  // From any thread: ends the program with SIGTERM; WaitForAction then gives "".
  void End();

  explicit Notification(base::Child child) : child_(std::move(child)) {}

 private:
  std::mutex mu_;  // guards child_ between the reader and End
  base::Child child_;
  bool ended_ = false;
};

// Shows a notification without actions and never waits for it; it is ended if it
// hangs around (a missing notification daemon can make it wait).
void NotifyDetached(const std::vector<std::string>& argv);

}  // namespace player
