#include "cli/alarm_fields.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "scheduler/alarm_check.hpp"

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

namespace {

void setWhen(db::Alarm& alarm, std::string_view when) {
  const std::string text(base::Trim(when));
  if (LooksLikeCron(text)) {
    alarm.Trigger = text;
  } else {
    alarm.Time = text;
    alarm.Trigger = "once";
  }
}

}  // namespace

base::Result<void> ApplyWhen(db::Alarm& alarm, std::string_view when, const base::Zone& zone) {
  db::Alarm changed = alarm;
  setWhen(changed, when);
  if (auto failed = scheduler::CheckWhen(changed.Time, changed.Trigger, zone)) {
    return base::Fail(std::move(*failed));
  }
  alarm = std::move(changed);
  return {};
}

base::Result<void> CheckNewAlarm(db::Alarm& alarm, std::string_view when, const base::Zone& zone) {
  setWhen(alarm, when);
  if (auto failed = scheduler::CheckAlarm(alarm, zone)) return base::Fail(std::move(*failed));
  return {};
}

base::Result<void> CheckName(std::string_view name) {
  if (auto failed = scheduler::CheckName(name)) return base::Fail(std::move(*failed));
  return {};
}

}  // namespace cli
