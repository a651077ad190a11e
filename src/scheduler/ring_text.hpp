#pragma once
// When an alarm rings next, whether it ever can, and the texts that tell the
// user so: the next ring after a save or a toggle, and the missed alarms.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/timezone.hpp"
#include "db/alarm.hpp"
#include "scheduler/missed.hpp"

namespace scheduler {

// How far ahead a next ring is looked for; an alarm without one in this time
// can never ring (a leap day is at most eight years from the next).
constexpr date::years kRingHorizon{8};

// The start of the first minute strictly after now in which the alarm is due,
// by the rules of a check in the local zone; nullopt when there is none within
// kRingHorizon. Enabled or not is not looked at.
std::optional<TimePoint> NextRing(const db::Alarm& alarm, TimePoint now, const base::Zone& zone);

// True for an alarm that can never ring: a one-shot whose Time is not minute
// text, a trigger that the cron parser refuses, or an expression with no
// activation within kRingHorizon.
bool NeverRings(const db::Alarm& alarm, TimePoint now, const base::Zone& zone);

// neverRings for a screen drawn ten times a second: the answer is kept by the
// alarm's Trigger and Time. It does not change with the day it is asked on (a
// date that exists at all comes back within the horizon), so it is never stale.
class NeverRingsMemo {
 public:
  explicit NeverRingsMemo(base::Zone zone) : zone_(std::move(zone)) {}
  bool operator()(const db::Alarm& alarm, TimePoint now);

 private:
  base::Zone zone_;
  std::unordered_map<std::string, bool> known_;
};

// "Fri 1 Jan 07:30 (in 21 h 45 min)": `at` on the local wall clock and the
// time from now to it, rounded down to the minute.
std::string RingTimeText(TimePoint at, TimePoint now, const base::Zone& zone);

// What follows a status text about an alarm: "; next ring " and its
// RingTimeText, or "; it never rings".
std::string NextRingSuffix(const db::Alarm& alarm, TimePoint now, const base::Zone& zone);

// "Missed 'NAME' at 07:30", or "Missed 3 alarms: 'A' at 07:30, 'B' at 07:45, ...",
// in the order given. A due minute on another local day than now's is written
// "Tue 29 Dec 07:30". Names are used as they are: the screen makes them printable.
std::string MissedText(const std::vector<MissedAlarm>& missed, TimePoint now,
                       const base::Zone& zone);

}  // namespace scheduler
