#pragma once
// The local time zone: the zone named by TZ when it is set and names a zone,
// else the system's. Resolved once at start-up and passed down.

#include <date/tz.h>

namespace base {

// Reads TZ and the system setting; never fails (falls back to UTC).
const date::time_zone* ResolveLocalZone();

// Looks a zone up by name in the system's time-zone data only; nullptr when unknown.
// Names that could reach outside the data (absolute, "..", empty) are refused.
const date::time_zone* FindZone(std::string_view name);

}  // namespace base
