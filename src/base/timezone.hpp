#pragma once
// The local time zone: the zone named by TZ when it is set and names a zone, or
// the POSIX rule it spells ("EST5EDT,M3.2.0,M11.1.0"), else the system's.
// Resolved once at start-up and passed down.

#include <memory>
#include <string>
#include <string_view>

#include <chrono>

#include <date/tz.h>

// The date library's POSIX-rule zone, declared under its own names.
namespace Posix {  // NOLINT(readability-identifier-naming)
class time_zone;   // NOLINT(readability-identifier-naming)
}  // namespace Posix

namespace base {

// A time zone of either kind: one of the system's zones, or a zone made from a
// POSIX rule string. A small value with pointer manners (`zone->to_local(t)`,
// `zone != nullptr`), so code written for `const date::time_zone*` keeps working
// when handed a rule. An empty zone reads as UTC.
class Zone {
 public:
  Zone() = default;
  Zone(std::nullptr_t) {}                                // NOLINT: stands in for a null pointer
  Zone(const date::time_zone* named) : named_(named) {}  // NOLINT: a zone of the system's data

  // The zone a POSIX rule describes; an empty zone when the text is not a valid rule.
  static Zone FromRule(std::string_view rule);

  explicit operator bool() const { return named_ != nullptr || rule_ != nullptr; }
  friend bool operator==(const Zone& z, std::nullptr_t) { return !z; }
  // Same zone of the data, or the same rule object.
  bool operator==(const Zone&) const = default;

  const Zone* operator->() const { return this; }

  date::sys_info get_info(date::sys_seconds t) const;
  date::local_info get_info(date::local_seconds t) const;
  date::local_seconds to_local(date::sys_seconds t) const;
  // Throws like date::time_zone::to_sys when `c` cannot settle the wall time.
  date::sys_seconds to_sys(date::local_seconds t, date::choose c) const;
  std::string name() const;

  // The zone of the system's data, or nullptr for a rule or an empty zone.
  const date::time_zone* Named() const { return named_; }

 private:
  const date::time_zone* named_ = nullptr;
  std::shared_ptr<const Posix::time_zone> rule_;
};

// Reads TZ and the system setting; never fails. A TZ that is neither a zone
// name nor a valid rule means UTC, and `warning` (when given) receives the line
// to show the user; it is left alone otherwise.
Zone ResolveLocalZone(std::string* warning = nullptr);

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
LocalFields LocalFieldsAt(std::chrono::system_clock::time_point t, const Zone& zone);

}  // namespace base
