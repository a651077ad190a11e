// The store's hot paths: the scheduler and the screen list every alarm often.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/store.hpp"
#include "db/time_text.hpp"

namespace {

// A temporary database file that goes away with the benchmark.
struct TempDb {
  std::filesystem::path dir;
  std::unique_ptr<db::Store> store;

  explicit TempDb(int alarms) {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    store = std::move(*db::Store::OpenPath(dir / "lumo.db", date::locate_zone("UTC")));
    (void)store->SetSetting("bench", "x");
    for (int i = 0; i < alarms; ++i) {
      db::Alarm a;
      a.Name = "alarm " + std::to_string(i);
      a.Description = "a description of moderate length";
      a.Time = fmt::format("{:02d}:{:02d}", i % 24, i % 60);
      a.Trigger = i % 3 == 0 ? "once" : "*/5 * * * 1-5";
      a.SoundPath = "default";
      a.Enabled = i % 2 == 0;
      (void)store->CreateAlarm(a);
      // Counts on a new database numbering its rows from 1: i = 4 marks the alarm with id 5.
      if (i % 4 == 0) (void)store->MarkTriggered(i + 1);
    }
  }
  ~TempDb() {
    // Close the database before its directory is deleted.
    store.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ListAlarms(benchmark::State& state) {
  TempDb db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = db.store->ListAlarms();
    // A failed or short listing ends the run with an error, so it can't pass for a fast one.
    if (!list || list->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(list->data());
  }
  // Counts alarms, not listings, so the rates for 100 and 10,000 rows compare directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListAlarms)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ParseStoredTime(benchmark::State& state) {
  // The benchmark's argument picks the text: 0 has a fraction, offset, zone name and m= suffix, 1
  // is a plain date and time.
  const std::string texts[] = {"2024-01-15 10:30:00.123456789 +0100 CET m=+0.5",
                               "2024-01-15 09:30:00"};
  const std::string& text = texts[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(db::ParseStoredTime(text));
}
BENCHMARK(BM_ParseStoredTime)->Arg(0)->Arg(1);

}  // namespace
