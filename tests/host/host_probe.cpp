// A second process for the host tests: it takes what the test names and says so on
// standard output, then stays until it is killed.
//
//   lumo_host_probe lock DBPATH host|service   holds the store's ringer lock
//   lumo_host_probe wake                       tells whether it can set wake alarms
//   lumo_host_probe inhibit                    holds the sleep inhibitor

#include <unistd.h>

#include <string>
#include <string_view>

#include "host/ringer_lock.hpp"
#include "host/sleep_inhibitor.hpp"
#include "host/wake_alarm.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

[[noreturn]] void stay() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "lock" && argc == 4) {
    const auto kind =
        std::string_view(argv[3]) == "service" ? host::RingerKind::Service : host::RingerKind::Host;
    auto lock = host::RingerLock::Acquire(argv[2], kind);
    say(lock ? "locked" : "error: " + lock.error().message());
    stay();
  }
  if (what == "wake" && argc == 2) {
    host::WakeAlarm alarm;
    say(alarm.Capable() ? "capable" : alarm.Warning());
    return 0;
  }
  if (what == "inhibit" && argc == 2) {
    static host::SleepInhibitor inhibitor;
    inhibitor.Take();
    say(inhibitor.Held() ? "taken" : "not taken");
    stay();
  }
  say("usage: lumo_host_probe lock DBPATH host|service | wake | inhibit");
  return 2;
}
