/*
 * Normalizes an alarm's texts and judges them check by check, stopping at the first fault and
 * handing its message back.
 */
#include "scheduler/alarm_check.hpp"

#include "base/text.hpp"
#include "db/limits.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/missed.hpp"

namespace scheduler {
namespace {

void trimIn(std::string& text) {
  text = std::string(base::Trim(text));
}

}  // namespace

void TidyAlarm(db::Alarm& alarm) {
  trimIn(alarm.Name);
  trimIn(alarm.Description);
  trimIn(alarm.Time);
  trimIn(alarm.Trigger);
  trimIn(alarm.SoundPath);
  // Both defaults come after the trimming, so a trigger of nothing but blanks has become empty by
  // now and is stored as "once".
  if (alarm.Trigger.empty()) alarm.Trigger = "once";
  if (alarm.SoundPath.empty()) alarm.SoundPath = "default";
}

std::optional<std::string> CheckName(std::string_view name) {
  if (base::Trim(name).empty()) return "Name is required";
  return std::nullopt;
}

bool IsOnceTrigger(std::string_view trigger) {
  trigger = base::Trim(trigger);
  return trigger.empty() || trigger == "once";
}

std::optional<std::string> CheckWhen(std::string_view time, std::string_view trigger,
                                     const base::Zone& zone) {
  if (IsOnceTrigger(trigger)) {
    if (!IsMinuteText(base::Trim(time))) return "Time must be in HH:MM format (00:00-23:59)";
    return std::nullopt;
  }
  // A blank trigger was already taken as a one-shot above, so ParseCron is not handed an empty
  // text here. Its own message is passed on behind the prefix.
  auto parsed = ParseCron(base::Trim(trigger), zone);
  if (!parsed) return "Invalid cron expression: " + parsed.error().message();
  return std::nullopt;
}

std::optional<std::string> CheckAlarm(const db::Alarm& alarm, const base::Zone& zone) {
  if (auto failed = CheckName(alarm.Name)) return failed;
  if (auto failed = CheckWhen(alarm.Time, alarm.Trigger, zone)) return failed;
  return db::CheckFieldSizes(alarm);
}

}  // namespace scheduler
