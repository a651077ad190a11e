#pragma once
// The scheduler: once a second it fires every enabled alarm that is due in the
// current minute and has not rung for it yet (also before the wall clock was put
// back), and hands each one to the interface through a small event queue. Each
// alarm's next due minute is kept in order, so a check looks only at the alarms
// due now; it is reckoned again for a row that changed, and for all of them when
// the zone's offset changes or the wall clock leaves its minute-by-minute course
// (a step back, a step forward, a resume). Across daylight-saving changes each
// wall-clock minute is due once. Minutes that no check saw are looked back on:
// the latest alarm lost in them may ring late, the others are reported. A store
// that can tell its version is listed again only when it has changed, and a
// change made by another program is passed on too, so that the interface shows
// it without asking the store itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <date/tz.h>

#include "base/queue.hpp"
#include "base/signal.hpp"
#include "db/alarm.hpp"
#include "db/last_check.hpp"
#include "scheduler/missed.hpp"

namespace scheduler {

using TimePoint = std::chrono::system_clock::time_point;

// An alarm that rings now, as listed before it was marked or switched off.
struct AlarmFired {
  db::Alarm Alarm;
};

// Alarms lost in skipped minutes, in due order (never empty); nothing rings with it.
struct AlarmsMissed {
  std::vector<MissedAlarm> Missed;
};

// Another program wrote to the store: the list is stale.
struct StoreChanged {};

// What the scheduler tells the interface.
using AlarmEvent = std::variant<AlarmFired, AlarmsMissed, StoreChanged>;

// Where fired alarms wait for the interface.
using EventQueue = base::BoundedQueue<AlarmEvent>;

// Alarm identifier -> minute text ("HH:MM") of the minute it fired in.
using FiredMemory = std::unordered_map<int64_t, std::string>;

// The wall-clock "HH:MM" of t in zone.
std::string MinuteText(TimePoint t, const base::Zone& zone);

// Whether the alarm is due in the minute of now: "once" by its Time as
// OnceDueAt says (the minute text at its first pass, or the first minute after a
// gap that skipped it); anything else is a cron expression whose activation must
// fall on the start of that minute. An unreadable trigger is never due.
bool shouldTrigger(const db::Alarm& alarm, TimePoint now, const base::Zone& localZone);

// The one-second rhythm of the loop. A check that overruns leaves at most one
// tick waiting; the rest are dropped and the rhythm resumes on the grid.
class TickPlan {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after each whole wall-clock second a tick falls: late enough that the
  // check's time is surely in the new second.
  static constexpr std::chrono::milliseconds kAfterSecond{1};
  explicit TickPlan(Clock::time_point start) : grid_(start + std::chrono::seconds{1}) {}

  // The tick waiting from an overrun, if any; taking it clears it.
  std::optional<Clock::time_point> TakeWaiting();
  // The next tick on the grid, to be waited for; advances the grid.
  Clock::time_point NextDue();
  // Called after each check with the time it ended.
  void CheckEnded(Clock::time_point now);
  // Moves the grid by less than half a second so that its next tick falls just after a
  // whole second of the wall clock (wallNow is the wall-clock time at steadyNow). The
  // interface's clock wakes on those seconds too, so both threads wake together, and
  // the drift between the two clocks never adds up.
  void Realign(Clock::time_point steadyNow, TimePoint wallNow);

  Clock::time_point Grid() const { return grid_; }

 private:
  Clock::time_point grid_;
  std::optional<Clock::time_point> waiting_;
};

class Scheduler {
 public:
  static constexpr size_t kQueueCapacity = 10;

  // Starts nothing. In client mode nothing is recorded in the store. The
  // minute of the last successful check is kept in `record` when one is given
  // (the local database, in both modes), and read back at the first check so
  // that alarms due while the program was not running are found. The store and
  // the record must outlive the scheduler.
  Scheduler(db::AlarmStore& store, bool clientMode, base::Zone localZone,
            db::LastCheckRecord* record = nullptr);
  static std::unique_ptr<Scheduler> New(db::AlarmStore& store, bool clientMode,
                                        base::Zone localZone,
                                        db::LastCheckRecord* record = nullptr);

  // Raises the stop signal and joins the loop's thread. The loop ends within a
  // tick, or after the check in progress (a listing, which in client mode may
  // take up to the client's time limit). Destroy the scheduler before its store.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop on its own thread; the first check comes about a second later,
  // just after a whole second of the wall clock, and so does every check after it.
  // The store's version is read here, before the interface first lists, so that
  // no change by another program falls between the two. Only the first call has
  // an effect.
  void Start();
  // Raises the stop signal and returns at once.
  void Stop();
  // Stop, then wait at most `limit` for the loop to end, so that a check in
  // progress (an alarm being recorded and switched off) is not cut short. True
  // when the loop has ended (or never ran); the thread is joined then.
  bool StopAndJoin(std::chrono::milliseconds limit);
  // Where the auto-dismiss time (in minutes) is read when minutes were
  // skipped: a missed alarm later than that no longer rings. Called before
  // Start; without it the time is 5 minutes.
  void SetTimeoutMinutes(std::function<int64_t()> source) { timeoutMinutes_ = std::move(source); }

  // Raised when the loop has ended.
  const base::Signal& Done() const { return *done_; }

  // Fired alarms, for the interface's single listener. The scheduler never
  // closes it: the owner calls Events().Close() once the interface has ended,
  // to release a listener still waiting.
  EventQueue& Events() { return events_; }

  // One check at `now` (the time the tick fell due). Runs on the loop's
  // thread; public so that tests can drive it with chosen times.
  void check(TimePoint now, FiredMemory& firedThisMinute);

 private:
  void loop();
  // Brings the kept listing up to date: kept while the store's version says
  // nothing has been written since, else listed again, and then the next due
  // minute reckoned from `minuteStart` for each row that is new or changed
  // (unless `allAgain`: the caller reckons every row). Passes other programs'
  // changes on to the interface. False when the store could not be listed.
  bool listAlarms(TimePoint minuteStart, bool allAgain);
  // Reckons the row's next due minute from `from` on and puts it in the heap.
  void schedule(int64_t id, TimePoint from);
  void scheduleAll(TimePoint from);
  // Builds the heap again from the kept minutes.
  void rebuildLooks();
  // Records a firing (host mode) and hands it to the interface; `due` is the
  // start of the minute the alarm was due in.
  void fire(const db::Alarm& alarm, TimePoint due);
  // Whether the alarm's occurrence due at `due` has rung already: true for one
  // at or before the last one it rang, unless that lies a day or more away
  // (then the clock was wrong, not stepped) or the alarm has been edited since.
  bool rang(const db::Alarm& alarm, TimePoint due) const;

  db::AlarmStore& store_;
  const bool clientMode_;
  const base::Zone zone_;
  db::LastCheckRecord* const record_;
  std::function<int64_t()> timeoutMinutes_ = [] { return int64_t{5}; };
  // Used by check() only, on the loop's thread.
  bool recordRead_ = false;
  std::optional<TimePoint> lastCheck_;  // the minute of the last successful check
  std::optional<TimePoint> written_;    // the minute last written to the record
  // The occurrence each alarm last rang for, so that a wall clock put back
  // does not ring it again; with the trigger and time it rang by.
  struct Rung {
    TimePoint due;
    std::string trigger;
    std::string time;
  };
  std::unordered_map<int64_t, Rung> rung_;
  // rung_ by due, so that forgetting the old ones costs only what is forgotten.
  std::set<std::pair<TimePoint, int64_t>> rungOrder_;
  // Where the store stood when the kept listing was read, and that listing.
  std::optional<db::StoreVersion> listedAt_;
  std::vector<db::Alarm> listed_;
  // Per identifier in the kept listing: its row, and the minute at which it is
  // looked at next (never later than the first minute it is due in from the
  // minute that was reckoned from; nothing when it can never be due).
  struct Kept {
    size_t row = 0;
    std::optional<TimePoint> next;
  };
  std::unordered_map<int64_t, Kept> kept_;
  // The kept minutes as a min-heap of (minute, identifier). An entry that no
  // longer matches its row's minute (changed, deleted) is dropped when it comes
  // up, and the heap is built again once such entries outnumber the live ones.
  std::vector<std::pair<TimePoint, int64_t>> looks_;
  bool scheduled_ = false;                    // whether kept_'s minutes are reckoned
  std::optional<date::sys_info> offsetSpan_;  // the zone's offset at the last check
  std::optional<int64_t> othersSeen_;         // other programs' changes, as last seen
  CronCache cron_{zone_};
  EventQueue events_{kQueueCapacity};
  base::SignalPtr stop_ = base::Signal::Make();
  base::SignalPtr done_ = base::Signal::Make();
  std::thread thread_;
};

}  // namespace scheduler
