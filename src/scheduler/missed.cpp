#include "scheduler/missed.hpp"

#include <algorithm>

namespace scheduler {

namespace {

using std::chrono::minutes;

std::optional<TimePoint> latestOnce(const std::string& time, TimePoint from, TimePoint to,
                                    const base::Zone& zone) {
  const auto timeOfDay = MinuteOfDay(time);
  if (!timeOfDay) return std::nullopt;
  date::local_days first;
  date::local_days last;
  try {
    first = std::chrono::floor<date::days>(
        zone->to_local(std::chrono::floor<std::chrono::seconds>(from)));
    last = std::chrono::floor<date::days>(
        zone->to_local(std::chrono::floor<std::chrono::seconds>(to)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The day before too: a gap at midnight rings its minutes on the next day.
  std::optional<TimePoint> latest;
  for (auto day = first - date::days{1}; day <= last; day += date::days{1}) {
    const auto t = RingOf(day, *timeOfDay, zone);
    if (t && *t >= from && *t < to && (!latest || *t > *latest)) latest = *t;
  }
  return latest;
}

}  // namespace

const CronSchedule* CronCache::Get(const std::string& trigger) {
  auto it = parsed_.find(trigger);
  if (it == parsed_.end()) {
    auto parsed = ParseCron(trigger, zone_);
    it = parsed_.emplace(trigger, parsed ? std::optional<CronSchedule>(*parsed) : std::nullopt)
             .first;
  }
  const std::optional<CronSchedule>& schedule = it->second;
  return schedule ? &*schedule : nullptr;
}

void CronCache::Trim(size_t keep) {
  if (parsed_.size() > keep) parsed_.clear();
}

bool IsMinuteText(std::string_view text) {
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  return text.size() == 5 && text[2] == ':' && digit(0) && digit(1) && digit(3) && digit(4) &&
         (text[0] - '0') * 10 + (text[1] - '0') <= 23 && text[3] <= '5';
}

std::optional<minutes> MinuteOfDay(std::string_view text) {
  if (!IsMinuteText(text)) return std::nullopt;
  return minutes{((text[0] - '0') * 10 + (text[1] - '0')) * 60 + (text[3] - '0') * 10 +
                 (text[4] - '0')};
}

std::optional<TimePoint> RingOf(date::local_days day, minutes timeOfDay, const base::Zone& zone) {
  const date::local_seconds local{day + timeOfDay};
  date::local_info info;
  try {
    info = zone->get_info(local);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A day near the ends of the clock's range (a clock read as its least or greatest
  // value) has no instant the clock can hold.
  constexpr auto kLimit =
      std::chrono::floor<std::chrono::seconds>(TimePoint::duration::max()) - std::chrono::hours{48};
  const auto inRange = [&](std::chrono::seconds s) { return s < kLimit && s > -kLimit; };
  if (info.result == date::local_info::nonexistent) {
    const auto end = std::chrono::ceil<minutes>(info.second.begin).time_since_epoch();
    if (!inRange(end)) return std::nullopt;
    return TimePoint{end};
  }
  // Unique, or the earlier of two.
  const auto instant = (local - info.first.offset).time_since_epoch();
  if (!inRange(instant)) return std::nullopt;
  return TimePoint{instant};
}

bool OnceDueAt(std::string_view time, TimePoint minuteStart, std::string_view minuteText,
               const base::Zone& zone) {
  const auto timeOfDay = MinuteOfDay(time);
  if (!timeOfDay) return false;
  const auto start = std::chrono::floor<std::chrono::seconds>(minuteStart);
  if (time != minuteText) {
    // Only a minute that begins just after a change of offset can stand for
    // wall times the clock skipped.
    try {
      const date::sys_info info = zone->get_info(start);
      if (info.begin <= start - minutes{1} || info.begin > start) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  date::local_days today;
  try {
    today = std::chrono::floor<date::days>(zone->to_local(start));
  } catch (const std::exception&) {
    return false;
  }
  for (auto day : {today, today - date::days{1}}) {
    if (RingOf(day, *timeOfDay, zone) == minuteStart) return true;
  }
  return false;
}

std::optional<TimePoint> LatestDue(const db::Alarm& alarm, TimePoint from, TimePoint to,
                                   const base::Zone& zone, CronCache& cache) {
  if (from >= to) return std::nullopt;
  if (alarm.Trigger == "once") return latestOnce(alarm.Time, from, to, zone);
  const CronSchedule* schedule = cache.Get(alarm.Trigger);
  if (schedule == nullptr) return std::nullopt;
  auto found = schedule->LastIn(from, to);
  // Only the start of a minute is due, as in a check.
  if (found && std::chrono::floor<minutes>(*found) != *found) return std::nullopt;
  return found;
}

CatchUp FindMissed(const std::vector<db::Alarm>& alarms, TimePoint lastCheck, TimePoint now,
                   int64_t timeoutMinutes, const base::Zone& zone, CronCache& cache) {
  const TimePoint lastMinute = std::chrono::floor<minutes>(lastCheck);
  const TimePoint nowMinute = std::chrono::floor<minutes>(now);
  if (nowMinute - lastMinute <= minutes{1}) return {};
  const TimePoint from = std::max(lastMinute + minutes{1}, nowMinute - kLookBack);

  struct Found {
    size_t index;
    MissedAlarm missed;
  };
  std::vector<Found> found;
  for (size_t i = 0; i < alarms.size(); ++i) {
    if (!alarms[i].Enabled) continue;
    if (auto due = LatestDue(alarms[i], from, nowMinute, zone, cache)) {
      found.push_back({i, MissedAlarm{alarms[i], *due}});
    }
  }
  if (found.empty()) return {};

  // Due order, list order within a minute.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.missed.Due < b.missed.Due; });

  CatchUp result;
  // The latest due minute; on a tie the first of them in list order.
  auto latest = std::find_if(found.begin(), found.end(), [&](const Found& f) {
    return f.missed.Due == found.back().missed.Due;
  });
  // A timeout beyond the look-back covers every skipped minute (and keeps the
  // arithmetic clear of overflow).
  constexpr int64_t kBeyond = std::chrono::duration_cast<minutes>(kLookBack).count() + 2;
  const bool stillRinging =
      timeoutMinutes > 0 &&
      (timeoutMinutes >= kBeyond || now - latest->missed.Due < minutes{timeoutMinutes});
  if (stillRinging) {
    result.Late = latest->missed;
    found.erase(latest);
  }
  result.Missed.reserve(found.size());
  for (auto& f : found) result.Missed.push_back(std::move(f.missed));
  return result;
}

}  // namespace scheduler
