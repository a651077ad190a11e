#pragma once
// The local time zone: the zone named by TZ when it is set and names a zone,
// else the system's. Resolved once at start-up and passed down.

#include <chrono>

#include <date/tz.h>

namespace base {

// Reads TZ and the system setting; never fails (falls back to UTC).
const date::time_zone* ResolveLocalZone();

// Looks a zone up by name in the system's time-zone data only; nullptr when unknown.
// Names that could reach outside the data (absolute, "..", empty) are refused.
const date::time_zone* FindZone(std::string_view name);

// An instant as the wall clock of a zone shows it, to the second.
struct LocalFields {
  date::local_seconds local;  // the wall-clock time itself
  date::year_month_day date;
  date::weekday weekday;
  date::hh_mm_ss<std::chrono::seconds> time;  // since local midnight
};

// The wall-clock fields of t (floored to the second) in zone; UTC when zone is
// null. Instants within two days of the clock's ends are taken as those two
// days in, so that adding the zone's offset can never overflow.
LocalFields LocalFieldsAt(std::chrono::system_clock::time_point t, const date::time_zone* zone);

}  // namespace base
