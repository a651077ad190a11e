#pragma once
// The checks an alarm gets before it is stored, from the form and from the
// command line alike, and the words they tell the user. Each gives the text of
// the first check that fails, or nothing when all pass.

#include <optional>
#include <string>
#include <string_view>

#include "base/timezone.hpp"
#include "db/alarm.hpp"

namespace scheduler {

// Trims the texts as they are stored: a blank trigger is "once", a blank sound
// the default one.
void TidyAlarm(db::Alarm& alarm);

// A name is required (blank is none).
std::optional<std::string> CheckName(std::string_view name);

// Whether the trigger means a one-shot: "once", or blank.
bool IsOnceTrigger(std::string_view trigger);

// The time a one-shot needs (exactly HH:MM), or the cron expression any other
// trigger is, read in `zone`. A cron alarm's time is not looked at.
std::optional<std::string> CheckWhen(std::string_view time, std::string_view trigger,
                                     const base::Zone& zone);

// The whole alarm, texts tidied, in the order the user meets them: the name,
// the time or the trigger, then the sizes the store holds every alarm to.
std::optional<std::string> CheckAlarm(const db::Alarm& alarm, const base::Zone& zone);

}  // namespace scheduler
