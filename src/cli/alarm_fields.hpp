#pragma once
// WHEN on the command line, read as a one-shot's time or a cron expression,
// and the checks an alarm from it gets: the scheduler's, as the form has them.

#include <string_view>

#include "base/error.hpp"
#include "base/timezone.hpp"
#include "db/alarm.hpp"

namespace cli {

// Whether WHEN is meant as a cron expression: it names a zone or has the
// fields of one. Everything else is a one-shot's time.
bool LooksLikeCron(std::string_view when);

// Sets the alarm's Time and Trigger from WHEN (trimmed): a one-shot at HH:MM,
// or the cron expression with the Time left as it was. The error is the form's
// text, and then the alarm is left as it was.
base::Result<void> ApplyWhen(db::Alarm& alarm, std::string_view when, const base::Zone& zone);

// Sets WHEN as ApplyWhen does, then holds the whole new alarm to every check
// in the form's order: the name, the time or trigger, then the sizes.
base::Result<void> CheckNewAlarm(db::Alarm& alarm, std::string_view when, const base::Zone& zone);

// A name is required (blank is none).
base::Result<void> CheckName(std::string_view name);

}  // namespace cli
