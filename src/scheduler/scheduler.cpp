#include "scheduler/scheduler.hpp"

#include "base/timezone.hpp"
#include "scheduler/cron.hpp"

namespace scheduler {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Hours and minutes of t's wall clock; UTC when there is no zone at all.
std::pair<int, int> hourMinute(TimePoint t, base::Zone zone) {
  const auto time = base::LocalFieldsAt(t, zone).time;
  return {static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count())};
}

// How long the occurrences an alarm rang for are remembered, either way of now.
constexpr std::chrono::hours kRungMemory{24};

bool isDue(const db::Alarm& alarm, TimePoint minuteStart, const std::string& minute,
           base::Zone zone) {
  if (alarm.Trigger == "once") return OnceDueAt(alarm.Time, minuteStart, minute, zone);
  auto schedule = ParseCron(alarm.Trigger, zone);
  if (!schedule) return false;
  return schedule->ActivatesAt(minuteStart);
}

}  // namespace

std::string MinuteText(TimePoint t, base::Zone zone) {
  // Written out by hand: the scheduler asks every second.
  const auto [h, m] = hourMinute(t, zone);
  const auto digit = [](int v) { return static_cast<char>('0' + v); };
  return {digit(h / 10), digit(h % 10), ':', digit(m / 10), digit(m % 10)};
}

bool shouldTrigger(const db::Alarm& alarm, TimePoint now, base::Zone localZone) {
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

const std::vector<db::Alarm>* Scheduler::listAlarms() {
  const auto version = store_.Version();
  if (version) {
    // Our own writes are announced where they are made; those of other programs
    // only show here. A full queue has the word offered again at the next check.
    if (!othersSeen_ || *othersSeen_ == version->otherChanges || events_.TryOffer(StoreChanged{})) {
      othersSeen_ = version->otherChanges;
    }
    if (listedAt_ == version) return &listed_;
  }
  listedAt_.reset();
  auto alarms = store_.ListAlarms();
  if (!alarms) return nullptr;
  listed_ = std::move(*alarms);
  // Kept only when the version was known before the listing: a write between the
  // two then shows as a newer version at the next check.
  listedAt_ = version;
  return &listed_;
}

void Scheduler::check(TimePoint now, FiredMemory& firedThisMinute) {
  const std::vector<db::Alarm>* alarms = listAlarms();
  if (alarms == nullptr) return;  // tried again at the next tick

  const std::string minute = MinuteText(now, zone_);
  const TimePoint minuteStart = std::chrono::floor<minutes>(now);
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
    caught = FindMissed(*alarms, *lastCheck_, now, timeoutMinutes_(), zone_, cron_);
  }
  lastCheck_ = minuteStart;
  std::erase_if(firedThisMinute, [&](const auto& entry) { return entry.second != minute; });
  std::erase_if(rung_, [&](const auto& entry) {
    const TimePoint due = entry.second.due;
    return due <= minuteStart - kRungMemory || due >= minuteStart + kRungMemory;
  });

  // What rang before the wall clock was put back and forward again was not missed.
  std::erase_if(caught.Missed, [&](const MissedAlarm& m) { return rang(m.Alarm, m.Due); });
  if (caught.Late && rang(caught.Late->Alarm, caught.Late->Due)) caught.Late.reset();
  // The report goes first, so that it stands while a late alarm rings.
  if (!caught.Missed.empty()) (void)events_.TryOffer(AlarmsMissed{std::move(caught.Missed)});
  // An alarm due now as well rings once, below, for this minute.
  if (caught.Late && !dueNow(caught.Late->Alarm)) fire(caught.Late->Alarm, caught.Late->Due);

  for (const db::Alarm& alarm : *alarms) {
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
  cron_.Trim(2 * alarms->size() + 64);
}

bool Scheduler::rang(const db::Alarm& alarm, TimePoint due) const {
  const auto it = rung_.find(alarm.ID);
  if (it == rung_.end()) return false;
  const Rung& last = it->second;
  return due <= last.due && last.due - due < kRungMemory && last.trigger == alarm.Trigger &&
         last.time == alarm.Time;
}

void Scheduler::fire(const db::Alarm& alarm, TimePoint due) {
  rung_[alarm.ID] = Rung{due, alarm.Trigger, alarm.Time};
  if (!clientMode_) {
    // Failures to record are ignored: the alarm fires all the same.
    (void)store_.MarkTriggered(alarm.ID);
    if (alarm.Trigger == "once") (void)store_.ToggleAlarm(alarm.ID);
  }
  // A full queue drops the event; the alarm still counts as fired.
  (void)events_.TryOffer(AlarmFired{alarm});
}

}  // namespace scheduler
