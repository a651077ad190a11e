#include "cli/alarm_fields.hpp"

#include <string>

#include "base/text.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/missed.hpp"

namespace cli {

bool LooksLikeCron(std::string_view when) {
  when = base::Trim(when);
  if (when.starts_with("TZ=") || when.starts_with("CRON_TZ=")) return true;
  // Three words or more: a cron expression, whole or not; a time of day (with
  // or without a date) has fewer.
  int words = 0;
  bool inWord = false;
  for (char c : when) {
    const bool space = base::IsSpace(c);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words >= 3;
}

base::Result<void> ApplyWhen(db::Alarm& alarm, std::string_view when, const base::Zone& zone) {
  const std::string text(base::Trim(when));
  if (!LooksLikeCron(text)) {
    if (!scheduler::IsMinuteText(text)) {
      return base::Fail("Time must be in HH:MM format (00:00-23:59)");
    }
    alarm.Time = text;
    alarm.Trigger = "once";
    return {};
  }
  auto parsed = scheduler::ParseCron(text, zone);
  if (!parsed) return base::Fail("Invalid cron expression: " + parsed.error().message());
  alarm.Trigger = text;
  return {};
}

base::Result<void> CheckName(std::string_view name) {
  if (base::Trim(name).empty()) return base::Fail("Name is required");
  return {};
}

}  // namespace cli
