#pragma once
// Alarms lost in minutes that no check saw: the machine slept, the process was
// stopped or not running, or the wall clock stepped forward. The latest one may
// still ring late; the others are reported.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/timezone.hpp"
#include "db/alarm.hpp"
#include "scheduler/cron.hpp"

namespace scheduler {

// How far back skipped minutes are looked at.
constexpr std::chrono::days kLookBack{7};

// An alarm that was due in a skipped minute.
struct MissedAlarm {
  db::Alarm Alarm;
  TimePoint Due;  // the start of its latest due minute among the skipped ones

  bool operator==(const MissedAlarm&) const = default;
};

struct CatchUp {
  // Rings now, as if it were due now: it would still be ringing had the
  // machine been awake.
  std::optional<MissedAlarm> Late;
  // Reported, in due order (list order within one minute); nothing is recorded for them.
  std::vector<MissedAlarm> Missed;
};

// Parsed cron triggers by their text, for one local zone. A trigger that the
// parser refuses is remembered as refused. Used on one thread only.
class CronCache {
 public:
  explicit CronCache(base::Zone zone) : zone_(std::move(zone)) {}
  // The parsed expression, or nullptr when the parser refuses the text.
  const CronSchedule* Get(const std::string& trigger);
  // Forgets everything once more than `keep` texts are held, so that triggers
  // edited away do not pile up.
  void Trim(size_t keep);
  size_t Size() const { return parsed_.size(); }

 private:
  base::Zone zone_;
  std::unordered_map<std::string, std::optional<CronSchedule>> parsed_;
};

// Whether text is minute text: "HH:MM", two digits each, 00:00 to 23:59.
bool IsMinuteText(std::string_view text);

// The time of day that minute text stands for; nullopt for anything else.
std::optional<std::chrono::minutes> MinuteOfDay(std::string_view text);

// The instant at which a one-shot set to a wall-clock minute of `day` rings in
// zone, as an alarm clock rings it: the minute's only occurrence; the first of
// two when a daylight-saving change repeats it; the first minute after the gap
// when a change skips it (which may fall on the next day). nullopt only when
// the zone cannot say.
std::optional<TimePoint> RingOf(date::local_days day, std::chrono::minutes timeOfDay,
                                const base::Zone& zone);

// Whether a one-shot with Time `time` is due in the minute that starts at
// minuteStart, whose wall-clock minute text is minuteText: at the first pass
// of its minute, or at the first minute after a gap that skipped it.
bool OnceDueAt(std::string_view time, TimePoint minuteStart, std::string_view minuteText,
               const base::Zone& zone);

// The start of the latest minute in [from, to) in which the alarm is due by
// the rules of a check (one-shot by its Time, cron by its expression and zone,
// both with the daylight-saving rule of RingOf and CronSchedule::Next).
// Enabled or not is the caller's business.
std::optional<TimePoint> LatestDue(const db::Alarm& alarm, TimePoint from, TimePoint to,
                                   const base::Zone& zone, CronCache& cache);

// The skipped minutes are those strictly between the minute of lastCheck and
// the minute of now, no more than kLookBack before the minute of now; none
// when now's minute is at most one later (a step back skips nothing). Every
// enabled alarm due in one of them is missed. The one with the latest due
// minute (the first in list order on a tie) rings late when that minute began
// less than timeoutMinutes before now; every other one is reported.
CatchUp FindMissed(const std::vector<db::Alarm>& alarms, TimePoint lastCheck, TimePoint now,
                   int64_t timeoutMinutes, const base::Zone& zone, CronCache& cache);

}  // namespace scheduler
