// The once-a-second check over many cron alarms, the look-back over skipped
// minutes, and parsing plus the next activation for a few kinds of expression.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/timezone.hpp"
#include "db/last_check.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/missed.hpp"
#include "scheduler/ring_text.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using namespace std::chrono;

class MemoryStore : public db::AlarmStore {
 public:
  std::vector<db::Alarm> alarms;
  base::Result<std::vector<db::Alarm>> ListAlarms() override { return alarms; }
  base::Result<db::Alarm> GetAlarm(int64_t) override { return base::Fail("unused"); }
  base::Result<int64_t> CreateAlarm(const db::Alarm&) override { return 0; }
  base::Result<void> UpdateAlarm(const db::Alarm&) override { return {}; }
  base::Result<void> DeleteAlarm(int64_t) override { return {}; }
  base::Result<db::Alarm> ToggleAlarm(int64_t) override { return base::Fail("read-only"); }
  base::Result<void> MarkTriggered(int64_t) override { return {}; }
  // Never written to, so the scheduler keeps its listing as it does with the real store.
  std::optional<db::StoreVersion> Version() override { return db::StoreVersion{}; }
};

// n enabled cron alarms of assorted shapes, all different texts.
MemoryStore ManyAlarms(int n) {
  MemoryStore store;
  for (int i = 0; i < n; ++i) {
    db::Alarm a;
    a.ID = i + 1;
    a.Name = fmt::format("alarm {}", i);
    a.Time = fmt::format("{:02}:{:02}", i % 24, i % 60);
    a.SoundPath = "default";
    a.Enabled = true;
    switch (i % 6) {
      case 0:
        a.Trigger = fmt::format("{} {} * * 1-5", i % 60, i % 24);
        break;
      case 1:
        a.Trigger = fmt::format("*/{} * * * *", 1 + i % 30);
        break;
      case 2:
        a.Trigger = fmt::format("{} 9-17 * * mon-fri", i % 60);
        break;
      case 3:
        a.Trigger = fmt::format("TZ=America/New_York {} 7 * * *", i % 60);
        break;
      case 4:
        a.Trigger = fmt::format("{} 0 30 2 *", i % 60);
        break;
      default:
        a.Trigger = fmt::format("{},{} 6 1-15 jan-jun *", i % 30, 30 + i % 30);
        break;
    }
    store.alarms.push_back(std::move(a));
  }
  return store;
}

void BM_CheckCronAlarms(benchmark::State& state) {
  const auto* zone = base::FindZone("Europe/Berlin");
  MemoryStore store = ManyAlarms(static_cast<int>(state.range(0)));
  scheduler::Scheduler s(store, false, zone);
  // Monday 2026-06-01 07:30:15 in Berlin: a few hundred of the alarms are due.
  const auto now =
      date::zoned_time<seconds>(
          zone, date::local_seconds{date::local_days{date::year{2026} / 6 / 1} + 7h + 30min + 15s})
          .get_sys_time();
  for (auto _ : state) {
    scheduler::FiredMemory fired;
    s.check(now, fired);
    // Drained only when something came: an empty wait costs the timer's slack.
    while (s.Events().Size() > 0) (void)s.Events().TakeFor(0ms);
    benchmark::DoNotOptimize(fired);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckCronAlarms)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond);

// A record that always says the last check was a week ago.
class WeekAgo : public db::LastCheckRecord {
 public:
  explicit WeekAgo(db::TimePoint now) : now_(now) {}
  std::optional<db::TimePoint> LoadLastCheck() override { return now_ - days{7} - minutes{1}; }
  base::Result<void> SaveLastCheck(db::TimePoint) override { return {}; }

 private:
  db::TimePoint now_;
};

const auto kMonday0730 = [] {
  return date::zoned_time<seconds>(
             base::FindZone("Europe/Berlin"),
             date::local_seconds{date::local_days{date::year{2026} / 6 / 1} + 7h + 30min + 15s})
      .get_sys_time();
};

// The first check of a fresh scheduler: every trigger parsed anew, as at start-up.
void BM_CheckCronAlarmsFirstCheck(benchmark::State& state) {
  const auto* zone = base::FindZone("Europe/Berlin");
  MemoryStore store = ManyAlarms(static_cast<int>(state.range(0)));
  const auto now = kMonday0730();
  for (auto _ : state) {
    scheduler::Scheduler s(store, false, zone);
    scheduler::FiredMemory fired;
    s.check(now, fired);
    benchmark::DoNotOptimize(fired);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckCronAlarmsFirstCheck)->Arg(10000)->Unit(benchmark::kMillisecond);

// The skipped-minute rule over a week-long gap, expressions already parsed.
void BM_LookBackSevenDays(benchmark::State& state) {
  const auto* zone = base::FindZone("Europe/Berlin");
  MemoryStore store = ManyAlarms(static_cast<int>(state.range(0)));
  const auto now = kMonday0730();
  scheduler::CronCache cache(zone);
  size_t missed = 0;
  for (auto _ : state) {
    auto caught = scheduler::FindMissed(store.alarms, now - days{8}, now, 5, zone, cache);
    missed = caught.Missed.size();
    benchmark::DoNotOptimize(caught);
  }
  state.counters["missed"] = static_cast<double>(missed);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LookBackSevenDays)->Arg(10000)->Unit(benchmark::kMillisecond);

// The whole first check after a week away: parsing, the look-back, the
// current minute and the report.
void BM_CheckAfterAWeekAway(benchmark::State& state) {
  const auto* zone = base::FindZone("Europe/Berlin");
  MemoryStore store = ManyAlarms(static_cast<int>(state.range(0)));
  const auto now = kMonday0730();
  WeekAgo record(now);
  for (auto _ : state) {
    scheduler::Scheduler s(store, false, zone, &record);
    scheduler::FiredMemory fired;
    s.check(now, fired);
    while (s.Events().TakeFor(0ms)) {
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckAfterAWeekAway)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseAndNext(benchmark::State& state, const char* expr) {
  const auto* zone = base::FindZone("Europe/Berlin");
  const auto from = date::sys_days{date::year{2026} / 3 / 1} + 12h;
  for (auto _ : state) {
    auto s = scheduler::ParseCron(expr, zone);
    benchmark::DoNotOptimize(s->Next(from));
  }
}
BENCHMARK_CAPTURE(BM_ParseAndNext, weekdays, "30 7 * * 1-5");
BENCHMARK_CAPTURE(BM_ParseAndNext, every_5_min, "*/5 * * * *");
BENCHMARK_CAPTURE(BM_ParseAndNext, zoned_named, "TZ=America/New_York 0 9-17 * jan-jun mon-fri");
BENCHMARK_CAPTURE(BM_ParseAndNext, leap_day, "0 0 29 2 *");
BENCHMARK_CAPTURE(BM_ParseAndNext, never_feb_30, "0 0 30 2 *");
BENCHMARK_CAPTURE(BM_ParseAndNext, never_commas, "0 0 , * *");
BENCHMARK_CAPTURE(BM_ParseAndNext, april_31_or_weekday, "0 0 31 4 5");

}  // namespace
