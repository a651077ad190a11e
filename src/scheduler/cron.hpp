#pragma once
// Five-field cron expressions (minute, hour, day of month, month, day of week),
// optionally prefixed by "TZ=Zone " or "CRON_TZ=Zone ", and their activations.
//
// A parsed expression is a handful of bitmasks, so matching a minute is a few
// bit tests and finding the next activation skips whole months, days and hours.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <date/tz.h>

#include "base/error.hpp"
#include "base/timezone.hpp"

namespace scheduler {

using TimePoint = std::chrono::system_clock::time_point;

// The wall-clock fields of one minute, as read in some zone.
struct WallFields {
  int minute = 0;   // 0-59
  int hour = 0;     // 0-23
  int day = 1;      // 1-31
  int month = 1;    // 1-12
  int weekday = 0;  // 0-6, 0 is Sunday
};

class CronSchedule {
 public:
  // True when the minute's fields satisfy all five fields and the day rule.
  bool Matches(const WallFields& f) const;

  // The earliest whole minute of the expression's zone strictly after `after`
  // that matches; nullopt when there is none up to the end of the fifth
  // calendar year after the year of `after`. Across daylight-saving changes a
  // wall-clock minute is due once: a repeated one at its first pass only, and
  // matching minutes that the clock skips make the first minute after the gap
  // due (once, however many of them match).
  std::optional<TimePoint> Next(TimePoint after) const;

  // True when the first activation after t - 1 minute is exactly t.
  // Same answer as Next, but the search never looks past t.
  bool ActivatesAt(TimePoint t) const;

  // Like Next, but the search ends `span` after `after` rather than with the
  // fifth calendar year: how far ahead an alarm is looked for is the caller's.
  std::optional<TimePoint> NextWithin(TimePoint after, date::years span) const;

  // The latest activation t with lo <= t < hi, by the same rule as Next;
  // nullopt when there is none.
  // Jumps over whole hours, days and months backwards, as Next does forwards.
  std::optional<TimePoint> LastIn(TimePoint lo, TimePoint hi) const;

  // The zone the fields are read in: the prefix's zone, else the local zone.
  base::Zone Zone() const { return zone_; }

  // Bit v is set when value v is in the field (day of month from bit 1, month from bit 1).
  uint64_t MinuteBits() const { return minute_; }
  uint32_t HourBits() const { return hour_; }
  uint32_t DayBits() const { return dom_; }
  uint32_t MonthBits() const { return month_; }
  uint32_t WeekdayBits() const { return dow_; }
  // A field is starred when one of its items is "*" or "?" with no step or step 1.
  bool DayStarred() const { return domStar_; }
  bool WeekdayStarred() const { return dowStar_; }

  bool operator==(const CronSchedule&) const = default;

 private:
  friend base::Result<CronSchedule> ParseCron(std::string_view expr, const base::Zone& localZone);

  using LocalMinutes = date::local_time<std::chrono::minutes>;

  bool canMatch() const;
  uint64_t daysOfMonth(date::year_month ym) const;
  std::optional<LocalMinutes> searchLocal(LocalMinutes from, LocalMinutes to) const;
  std::optional<LocalMinutes> searchLocalLast(LocalMinutes from, LocalMinutes to) const;
  std::optional<date::sys_seconds> search(date::sys_seconds lo, date::sys_seconds sysEnd,
                                          date::local_seconds localEnd) const;
  std::optional<date::sys_seconds> searchLast(date::sys_seconds lo, date::sys_seconds hi) const;
  std::optional<date::local_seconds> wallEndBefore(const date::sys_info& info,
                                                   date::sys_seconds near) const;

  uint64_t minute_ = 0;
  uint32_t hour_ = 0;
  uint32_t dom_ = 0;
  uint32_t month_ = 0;
  uint32_t dow_ = 0;
  bool domStar_ = false;
  bool dowStar_ = false;
  base::Zone zone_;
};

// Parses an expression; its fields are read in `localZone` unless it names its
// own zone. A null `localZone` means UTC. The error texts are the ones shown to
// the user after "Invalid cron expression: ".
base::Result<CronSchedule> ParseCron(std::string_view expr, const base::Zone& localZone);

// The wall-clock fields of instant t in zone.
WallFields WallFieldsAt(TimePoint t, const base::Zone& zone);

}  // namespace scheduler
