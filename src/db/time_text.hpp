#pragma once
// The time texts stored in TIMESTAMP columns: the program's own written form
// and every form a reader accepts.

#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "base/timezone.hpp"
#include "db/alarm.hpp"

namespace db {

// "YYYY-MM-DD HH:MM:SS[.fffffffff] +hhmm ZONE" for t in the given zone.
std::string FormatStoredTime(TimePoint t, const base::Zone& zone);

// Reads any accepted stored form; nullopt when the text fits none.
std::optional<TimePoint> ParseStoredTime(std::string_view text);

}  // namespace db
