#include "scheduler/scheduler.hpp"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "base/timezone.hpp"
#include "scheduler/cron.hpp"

namespace scheduler {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Hours and minutes of t's wall clock; UTC when there is no zone at all.
std::pair<int, int> hourMinute(TimePoint t, const base::Zone& zone) {
  const auto time = base::LocalFieldsAt(t, zone).time;
  return {static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count())};
}

// How long the occurrences an alarm rang for are remembered, either way of now.
constexpr std::chrono::hours kRungMemory{24};

// t + d, or the clock's last instant when that lies beyond it.
TimePoint later(TimePoint t, TimePoint::duration d) {
  return t > TimePoint::max() - d ? TimePoint::max() : t + d;
}

// The first minute from `from` on at which the alarm must be looked at: never
// later than the first minute it is due in, seldom earlier; nothing when it can
// never be due. A look at a minute that is not due costs only a second reckoning.
std::optional<TimePoint> nextLook(const db::Alarm& alarm, TimePoint from, const base::Zone& zone,
                                  CronCache& cron) {
  if (!alarm.Enabled) return std::nullopt;
  if (alarm.Trigger == "once") {
    const auto timeOfDay = MinuteOfDay(alarm.Time);
    if (!timeOfDay) return std::nullopt;
    date::local_days today;
    try {
      today = std::chrono::floor<date::days>(zone->to_local(std::chrono::floor<seconds>(from)));
    } catch (const std::exception&) {
      return from;
    }
    // A one-shot is due only at the ring of its minute's day or of the day before
    // (a gap at midnight rings on the next day), so the first ring from `from` on
    // lies among these days.
    std::optional<TimePoint> first;
    for (auto day = today - date::days{1}; day <= today + date::days{2}; day += date::days{1}) {
      const auto ring = RingOf(day, *timeOfDay, zone);
      if (ring && *ring >= from && (!first || *ring < *first)) first = ring;
    }
    if (!first) return later(from, std::chrono::hours{1});  // the zone could not say: asked again
    return std::chrono::ceil<minutes>(*first);
  }
  const CronSchedule* schedule = cron.Get(alarm.Trigger);
  if (schedule == nullptr) return std::nullopt;
  const auto next = schedule->Next(from - minutes{1});
  // Nothing for five years and more: asked again in one.
  if (!next) return later(from, date::days{365});
  return std::chrono::ceil<minutes>(*next);
}

bool isDue(const db::Alarm& alarm, TimePoint minuteStart, const std::string& minute,
           const base::Zone& zone) {
  if (alarm.Trigger == "once") return OnceDueAt(alarm.Time, minuteStart, minute, zone);
  auto schedule = ParseCron(alarm.Trigger, zone);
  if (!schedule) return false;
  return schedule->ActivatesAt(minuteStart);
}

}  // namespace

std::string MinuteText(TimePoint t, const base::Zone& zone) {
  // Written out by hand: the scheduler asks every second.
  const auto [h, m] = hourMinute(t, zone);
  const auto digit = [](int v) { return static_cast<char>('0' + v); };
  return {digit(h / 10), digit(h % 10), ':', digit(m / 10), digit(m % 10)};
}

bool shouldTrigger(const db::Alarm& alarm, TimePoint now, const base::Zone& localZone) {
  return isDue(alarm, std::chrono::floor<minutes>(now), MinuteText(now, localZone), localZone);
}

std::optional<TickPlan::Clock::time_point> TickPlan::TakeWaiting() {
  auto w = waiting_;
  waiting_.reset();
  return w;
}

TickPlan::Clock::time_point TickPlan::NextDue() {
  auto due = grid_;
  grid_ += seconds{1};
  return due;
}

void TickPlan::CheckEnded(Clock::time_point now) {
  if (now < grid_) return;
  // Keep the first tick that fell due during the check, drop the others.
  waiting_ = grid_;
  grid_ += seconds{1} * ((now - grid_) / seconds{1} + 1);
}

void TickPlan::Realign(Clock::time_point steadyNow, TimePoint wallNow) {
  using std::chrono::milliseconds;
  const auto gridWall =
      wallNow + std::chrono::duration_cast<TimePoint::duration>(grid_ - steadyNow);
  // How far the grid lies past the last tick instant, in [0, 1 s).
  auto past = (gridWall - kAfterSecond).time_since_epoch() % seconds{1};
  if (past < past.zero()) past += seconds{1};
  const auto shift = std::chrono::duration_cast<Clock::duration>(past);
  if (past < milliseconds{500}) {
    grid_ -= shift;
  } else {
    grid_ += std::chrono::duration_cast<Clock::duration>(seconds{1}) - shift;
  }
}

Scheduler::Scheduler(db::AlarmStore& store, bool clientMode, base::Zone localZone,
                     db::LastCheckRecord* record)
    : store_(store), clientMode_(clientMode), zone_(std::move(localZone)), record_(record) {}

std::unique_ptr<Scheduler> Scheduler::New(db::AlarmStore& store, bool clientMode,
                                          base::Zone localZone, db::LastCheckRecord* record) {
  return std::make_unique<Scheduler>(store, clientMode, std::move(localZone), record);
}

Scheduler::~Scheduler() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Start() {
  if (thread_.joinable()) return;
  if (auto version = store_.Version()) othersSeen_ = version->otherChanges;
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::Stop() {
  stop_->Raise();
}

bool Scheduler::StopAndJoin(std::chrono::milliseconds limit) {
  Stop();
  if (!thread_.joinable()) return true;
  if (!done_->WaitFor(limit)) return false;
  thread_.join();
  return true;
}

void Scheduler::loop() {
  using Clock = TickPlan::Clock;
  FiredMemory firedThisMinute;
  TickPlan plan(Clock::now());
  for (;;) {
    Clock::time_point due;
    if (auto waiting = plan.TakeWaiting()) {
      if (stop_->Raised()) break;
      due = *waiting;
    } else {
      plan.Realign(Clock::now(), std::chrono::system_clock::now());
      due = plan.NextDue();
      if (stop_->WaitUntil(due)) break;
    }
    // The wall-clock time at which the tick fell due.
    const TimePoint now = std::chrono::system_clock::now() -
                          std::chrono::duration_cast<TimePoint::duration>(Clock::now() - due);
    check(now, firedThisMinute);
    plan.CheckEnded(Clock::now());
  }
  done_->Raise();
}

bool Scheduler::listAlarms(TimePoint minuteStart, bool allAgain) {
  const auto version = store_.Version();
  if (version) {
    // Our own writes are announced where they are made; those of other programs
    // only show here. A full queue has the word offered again at the next check.
    if (!othersSeen_ || *othersSeen_ == version->otherChanges || events_.TryOffer(StoreChanged{})) {
      othersSeen_ = version->otherChanges;
    }
    if (listedAt_ == version) return true;
  }
  listedAt_.reset();
  auto alarms = store_.ListAlarms();
  if (!alarms) return false;

  // The rows by identifier; a row whose alarm is due as before keeps its minute.
  std::unordered_map<int64_t, Kept> kept;
  kept.reserve(alarms->size());
  std::vector<int64_t> changed;
  for (size_t row = 0; row < alarms->size(); ++row) {
    const db::Alarm& alarm = (*alarms)[row];
    const auto [it, added] = kept.try_emplace(alarm.ID, Kept{row, std::nullopt});
    if (!added) continue;  // an identifier listed twice: its first row stands
    const auto old = kept_.find(alarm.ID);
    if (old == kept_.end()) {
      changed.push_back(alarm.ID);
      continue;
    }
    const db::Alarm& before = listed_[old->second.row];
    if (before.Enabled == alarm.Enabled && before.Trigger == alarm.Trigger &&
        before.Time == alarm.Time) {
      it->second.next = old->second.next;
    } else {
      changed.push_back(alarm.ID);
    }
  }
  listed_ = std::move(*alarms);
  kept_ = std::move(kept);
  // The listing replaced, and whatever other threads freed meanwhile, goes back
  // to the system rather than staying resident in the allocator's free lists.
  (void)::malloc_trim(0);
  if (!allAgain) {
    for (const int64_t id : changed) schedule(id, minuteStart);
  }
  // Kept only when the version was known before the listing: a write between the
  // two then shows as a newer version at the next check.
  listedAt_ = version;
  return true;
}

void Scheduler::schedule(int64_t id, TimePoint from) {
  Kept& kept = kept_.at(id);
  kept.next = nextLook(listed_[kept.row], from, zone_, cron_);
  if (!kept.next) return;
  if (looks_.size() >= 2 * kept_.size() + 64) {
    rebuildLooks();
    return;
  }
  looks_.emplace_back(*kept.next, id);
  std::push_heap(looks_.begin(), looks_.end(), std::greater<>{});
}

void Scheduler::scheduleAll(TimePoint from) {
  for (auto& [id, kept] : kept_) kept.next = nextLook(listed_[kept.row], from, zone_, cron_);
  rebuildLooks();
  scheduled_ = true;
}

void Scheduler::rebuildLooks() {
  looks_.clear();
  for (const auto& [id, kept] : kept_) {
    if (kept.next) looks_.emplace_back(*kept.next, id);
  }
  std::make_heap(looks_.begin(), looks_.end(), std::greater<>{});
}

void Scheduler::check(TimePoint now, FiredMemory& firedThisMinute) {
  const TimePoint minuteStart = std::chrono::floor<minutes>(now);
  const auto nowSeconds = std::chrono::floor<seconds>(now);
  const date::sys_info offset =
      offsetSpan_ && offsetSpan_->begin <= nowSeconds && nowSeconds < offsetSpan_->end
          ? *offsetSpan_
          : zone_->get_info(nowSeconds);
  // The kept minutes hold while the checks go on minute by minute in one
  // offset; a step of the wall clock either way, a resume or a new offset has
  // every one reckoned again.
  const bool allAgain = !scheduled_ || !lastCheck_ || minuteStart < *lastCheck_ ||
                        minuteStart - *lastCheck_ > minutes{1} || !offsetSpan_ ||
                        offsetSpan_->offset != offset.offset;
  if (!listAlarms(minuteStart, allAgain)) return;  // tried again at the next tick
  const std::vector<db::Alarm>& alarms = listed_;

  const std::string minute = MinuteText(now, zone_);
  const auto dueNow = [&](const db::Alarm& alarm) {
    if (alarm.Trigger == "once") return OnceDueAt(alarm.Time, minuteStart, minute, zone_);
    const CronSchedule* schedule = cron_.Get(alarm.Trigger);
    return schedule != nullptr && schedule->ActivatesAt(minuteStart);
  };

  if (!recordRead_) {
    recordRead_ = true;
    if (record_ != nullptr) lastCheck_ = record_->LoadLastCheck();
  }
  CatchUp caught;
  if (lastCheck_ && minuteStart - *lastCheck_ > minutes{1}) {
    // After a gap an entry's minute text may be today's again: it is stale.
    firedThisMinute.clear();
    caught = FindMissed(alarms, *lastCheck_, now, timeoutMinutes_(), zone_, cron_);
  }
  lastCheck_ = minuteStart;
  offsetSpan_ = offset;
  if (allAgain) scheduleAll(minuteStart);
  std::erase_if(firedThisMinute, [&](const auto& entry) { return entry.second != minute; });
  // What rang a day or more either way of now is forgotten.
  while (!rungOrder_.empty() && rungOrder_.begin()->first <= minuteStart - kRungMemory) {
    rung_.erase(rungOrder_.begin()->second);
    rungOrder_.erase(rungOrder_.begin());
  }
  while (!rungOrder_.empty() && rungOrder_.rbegin()->first >= minuteStart + kRungMemory) {
    rung_.erase(rungOrder_.rbegin()->second);
    rungOrder_.erase(std::prev(rungOrder_.end()));
  }

  // What rang before the wall clock was put back and forward again was not missed.
  std::erase_if(caught.Missed, [&](const MissedAlarm& m) { return rang(m.Alarm, m.Due); });
  if (caught.Late && rang(caught.Late->Alarm, caught.Late->Due)) caught.Late.reset();
  // The report goes first, so that it stands while a late alarm rings.
  if (!caught.Missed.empty()) (void)events_.TryOffer(AlarmsMissed{std::move(caught.Missed)});
  // An alarm due now as well rings once, below, for this minute.
  if (caught.Late && !dueNow(caught.Late->Alarm)) fire(caught.Late->Alarm, caught.Late->Due);

  // The rows whose minute has come, in list order.
  std::vector<size_t> rows;
  while (!looks_.empty() && looks_.front().first <= minuteStart) {
    const auto [at, id] = looks_.front();
    std::pop_heap(looks_.begin(), looks_.end(), std::greater<>{});
    looks_.pop_back();
    const auto it = kept_.find(id);
    if (it == kept_.end() || it->second.next != at) continue;  // an entry left behind
    it->second.next.reset();  // so that a second entry for it is left behind too
    rows.push_back(it->second.row);
  }
  std::sort(rows.begin(), rows.end());
  for (const size_t row : rows) {
    const db::Alarm& alarm = alarms[row];
    schedule(alarm.ID, minuteStart + minutes{1});
    if (!alarm.Enabled) continue;
    if (auto it = firedThisMinute.find(alarm.ID);
        it != firedThisMinute.end() && it->second == minute) {
      continue;
    }
    if (!dueNow(alarm) || rang(alarm, minuteStart)) continue;
    firedThisMinute[alarm.ID] = minute;
    fire(alarm, minuteStart);
  }

  if (record_ != nullptr && written_ != minuteStart) {
    written_ = minuteStart;
    (void)record_->SaveLastCheck(minuteStart);  // a failed write is tried next minute
  }
  cron_.Trim(2 * alarms.size() + 64);
}

bool Scheduler::rang(const db::Alarm& alarm, TimePoint due) const {
  const auto it = rung_.find(alarm.ID);
  if (it == rung_.end()) return false;
  const Rung& last = it->second;
  return due <= last.due && last.due - due < kRungMemory && last.trigger == alarm.Trigger &&
         last.time == alarm.Time;
}

void Scheduler::fire(const db::Alarm& alarm, TimePoint due) {
  const auto [it, added] = rung_.try_emplace(alarm.ID);
  if (!added) rungOrder_.erase({it->second.due, alarm.ID});
  it->second = Rung{due, alarm.Trigger, alarm.Time};
  rungOrder_.emplace(due, alarm.ID);
  if (!clientMode_) {
    // Failures to record are ignored: the alarm fires all the same.
    (void)store_.MarkTriggered(alarm.ID);
    if (alarm.Trigger == "once") (void)store_.ToggleAlarm(alarm.ID);
  }
  // A full queue drops the event; the alarm still counts as fired.
  (void)events_.TryOffer(AlarmFired{alarm});
}

}  // namespace scheduler
