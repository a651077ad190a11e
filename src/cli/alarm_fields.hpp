#pragma once
// The checks an alarm from the command line gets, in the alarm form's words:
// WHEN read as a one-shot's time or a cron expression, and the required name.
// The sizes are db::CheckFieldSizes, as for the form and the API.

#include <string_view>

#include "base/error.hpp"
#include "base/timezone.hpp"
#include "db/alarm.hpp"

namespace cli {

// Whether WHEN is meant as a cron expression: it names a zone or has the
// fields of one. Everything else is a one-shot's time.
bool LooksLikeCron(std::string_view when);

// Sets the alarm's Time and Trigger from WHEN (trimmed): a one-shot at HH:MM,
// or the cron expression with the Time left as it was. The error is the form's text.
base::Result<void> ApplyWhen(db::Alarm& alarm, std::string_view when, const base::Zone& zone);

// A name is required (blank is none).
base::Result<void> CheckName(std::string_view name);

}  // namespace cli
