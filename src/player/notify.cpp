#include "player/notify.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/fd.hpp"

namespace player {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// A notification without actions is shown and done within moments; one that is
// still there after this long waits on a daemon that is not coming.
constexpr base::RunLimit kDetachedLimit{std::chrono::seconds(60), std::chrono::seconds(5)};

}  // namespace

bool NotificationsAvailable() {
  return (envSet("DISPLAY") || envSet("WAYLAND_DISPLAY")) &&
         base::FindExecutable("notify-send").has_value();
}

std::vector<std::string> FiringNotificationArgv(const std::string& name,
                                                const std::string& description) {
  return {"notify-send",
          "--app-name=lumo",
          "--urgency=critical",
          "--action=snooze=Snooze",
          "--action=dismiss=Dismiss",
          "ALARM: " + name,
          description};
}

std::vector<std::string> MissedNotificationArgv(const std::string& name,
                                                const std::string& minuteText) {
  return {"notify-send", "--app-name=lumo", "Missed alarm", "'" + name + "' at " + minuteText};
}

std::shared_ptr<Notification> Notification::Start(const std::vector<std::string>& argv) {
  auto child = base::StartReading(argv);
  if (!child) return nullptr;
  return std::make_shared<Notification>(std::move(*child));
}

std::string Notification::WaitForAction() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = child_.Output();
  }
  std::string out;
  if (fd >= 0) {
    char buf[256];
    // Only the first line counts; a chatty program cannot make this grow.
    while (out.size() < 4096) {
      const ssize_t n = base::RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Output closed (or too much of it): the program is ending or has nothing more to
  // say. The lock is held only for moments, so that End never waits on this.
  if (out.size() >= 4096) End();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (child_.Done()) break;
      auto waited = child_.WaitFor(std::chrono::milliseconds(0));
      if (!waited || waited->has_value()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mu_);
  if (ended_) return "";
  std::string_view line = std::string_view(out).substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == "snooze" || line == "dismiss") return std::string(line);
  return "";
}

void Notification::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  (void)child_.KillGroup(SIGTERM);
}

void NotifyDetached(const std::vector<std::string>& argv) {
  base::RunDetached(argv, kDetachedLimit);
}

}  // namespace player
