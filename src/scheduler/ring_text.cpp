/*
 * Finds the next minute in which an alarm rings, and words that minute, or the ones already
 * missed, for the user. One-shots are tried day by day through RingOf, while other triggers go to
 * the cron search; the never-rings answer and the status suffix both rest on that one result, so
 * they agree. Wall-clock time is used for the dates and times shown, but the remaining time is a
 * difference of instants, so an offset change in between does not distort it.
 */
#include "scheduler/ring_text.hpp"

#include <array>

#include <fmt/format.h>

namespace scheduler {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Indexed by c_encoding, which counts from Sunday as 0, so the order matters.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

date::local_seconds localOf(TimePoint t, const base::Zone& zone) {
  return zone->to_local(std::chrono::floor<seconds>(t));
}

std::string clockText(date::local_seconds local) {
  // Flooring to the day, not truncating, keeps the time of day non-negative before 1970 too.
  const date::hh_mm_ss<seconds> tod{local - std::chrono::floor<date::days>(local)};
  return fmt::format("{:02}:{:02}", tod.hours().count(), tod.minutes().count());
}

// "Fri 1 Jan 07:30"
std::string dayAndClock(date::local_seconds local) {
  const date::local_days day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{day};
  return fmt::format("{} {} {} {}", kDays[date::weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], clockText(local));
}

std::optional<TimePoint> nextOnce(const std::string& time, TimePoint now, const base::Zone& zone) {
  const auto timeOfDay = MinuteOfDay(time);
  if (!timeOfDay) return std::nullopt;
  date::local_days day;
  try {
    day = std::chrono::floor<date::days>(localOf(now, zone));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // From the day before (a gap at midnight rings its minutes on the next day):
  // each day rings once.
  day -= date::days{1};
  // Yesterday to the day after tomorrow. With 07:30 set and now Tuesday 08:00, Monday's and
  // Tuesday's rings are past and Wednesday's is returned.
  for (int i = 0; i < 4; ++i, day += date::days{1}) {
    const auto t = RingOf(day, *timeOfDay, zone);
    if (t && *t > now) return t;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TimePoint> NextRing(const db::Alarm& alarm, TimePoint now, const base::Zone& zone) {
  if (alarm.Trigger == "once") return nextOnce(alarm.Time, now, zone);
  auto schedule = ParseCron(alarm.Trigger, zone);
  if (!schedule) return std::nullopt;
  auto found = schedule->NextWithin(now, kRingHorizon);
  // Only the start of a minute is due, as in a check.
  while (found && std::chrono::floor<minutes>(*found) != *found) {
    // An offset with odd seconds puts local minutes off the whole minutes of the system clock. The
    // search is strictly after its start, so each pass moves on, with the horizon counted from
    // there.
    found = schedule->NextWithin(*found, kRingHorizon);
  }
  return found;
}

bool NeverRings(const db::Alarm& alarm, TimePoint now, const base::Zone& zone) {
  return !NextRing(alarm, now, zone);
}

bool NeverRingsMemo::operator()(const db::Alarm& alarm, TimePoint now) {
  // A one-shot is known by its time, any other alarm by its trigger; the first
  // byte keeps the two kinds apart.
  std::string key = alarm.Trigger == "once" ? "o" + alarm.Time : "c" + alarm.Trigger;
  // A hit ignores now; it only matters when the answer is first worked out.
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  // Texts edited away would pile up; a list is rarely near this size.
  if (known_.size() >= 4096) known_.clear();
  const bool never = NeverRings(alarm, now, zone_);
  known_.emplace(std::move(key), never);
  return never;
}

std::string RingTimeText(TimePoint at, TimePoint now, const base::Zone& zone) {
  const auto left = std::chrono::floor<minutes>(at - now).count();
  // 90 seconds left gives 1 min; an instant already past gives 0.
  const int64_t m = left < 0 ? 0 : left;
  std::string in;
  // 1305 minutes read "21 h 45 min"; from 1440 on the odd minutes are dropped, so 3000 read "2 d 2
  // h".
  if (m < 60) {
    in = fmt::format("{} min", m);
  } else if (m < 24 * 60) {
    in = fmt::format("{} h {} min", m / 60, m % 60);
  } else {
    in = fmt::format("{} d {} h", m / (24 * 60), m % (24 * 60) / 60);
  }
  return fmt::format("{} (in {})", dayAndClock(localOf(at, zone)), in);
}

std::string NextRingSuffix(const db::Alarm& alarm, TimePoint now, const base::Zone& zone) {
  auto at = NextRing(alarm, now, zone);
  if (!at) return "; it never rings";
  return "; next ring " + RingTimeText(*at, now, zone);
}

std::string MissedText(const std::vector<MissedAlarm>& missed, TimePoint now,
                       const base::Zone& zone) {
  const date::local_days today = std::chrono::floor<date::days>(localOf(now, zone));
  auto when = [&](TimePoint due) {
    const date::local_seconds local = localOf(due, zone);
    // Calendar days are compared, not elapsed time: 23:50 seen at 00:10 gets its date.
    return std::chrono::floor<date::days>(local) == today ? clockText(local) : dayAndClock(local);
  };
  if (missed.size() == 1) {
    return fmt::format("Missed '{}' at {}", missed[0].Alarm.Name, when(missed[0].Due));
  }
  std::string out = fmt::format("Missed {} alarms:", missed.size());
  for (size_t i = 0; i < missed.size(); ++i) {
    out +=
        fmt::format("{} '{}' at {}", i == 0 ? "" : ",", missed[i].Alarm.Name, when(missed[i].Due));
  }
  return out;
}

}  // namespace scheduler
