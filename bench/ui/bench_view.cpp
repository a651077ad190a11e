// The main screen is rebuilt at every visible change (each second, each blink edge, a
// firing's flash); this measures one rebuild, at 10 to 10,000 alarms: a frame should
// cost the rows in view, whatever the length of the list.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/timezone.hpp"
#include "player/player.hpp"
#include "scheduler/scheduler.hpp"
#include "style/style.hpp"
#include "support/memory_store.hpp"
#include "ui/model.hpp"
#include "ui/theme.hpp"

namespace {

class DefaultSettings : public db::SettingsStore {
 public:
  db::Settings LoadSettings() override { return db::Settings{}; }
  base::Result<void> SaveSettings(const db::Settings&) override { return {}; }
};

class SilentPlayer : public player::Player {
 public:
  void PlayLoopWithCrescendo(const std::string&, const player::CrescendoConfig&) override {}
  void Stop() override {}
};

struct Fixture {
  DefaultSettings settings;
  lumo_test::MemoryStore store;  // View reads only the model's own copies: never called
  SilentPlayer player;
  const date::time_zone* zone = base::FindZone("Europe/Berlin");
  scheduler::EventQueue events{1};
  std::unique_ptr<ui::ModelState> model;

  Fixture(bool firing, int count) {
    style::SetProfile(style::Profile::TrueColor);
    ui::Environment env;
    env.runDetached = [](std::vector<std::string>) {};
    // The view is drawn from a state alone.
    model = std::make_unique<ui::ModelState>(settings, store, events, player, false, zone, env);
    model->theme = ui::Theme::FromSettings(model->settings);
    model->width = 100;
    model->height = 40;
    for (int i = 0; i < count; ++i) {
      db::Alarm a;
      a.ID = i + 1;
      a.Name = "Alarm number " + std::to_string(i) + " with a long name";
      a.Description = "Description of alarm " + std::to_string(i) + ", also long";
      a.Time = "07:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
      a.Trigger = i % 3 == 0 ? "30 7 * * 1-5" : "once";
      a.Enabled = i % 2 == 0;
      model->alarms.push_back(a);
    }
    model->cursor = count * 42 / 100;
    model->statusMsg = "Alarm created";
    if (firing) {
      model->firingAlarm = model->alarms[3];
      model->firingBlink = true;
      model->snoozeCount = 2;
    }
  }
};

void runView(benchmark::State& state, bool firing) {
  Fixture f(firing, static_cast<int>(state.range(0)));
  auto t = std::chrono::system_clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new tick each time, as the clock timer gives it.
    t += std::chrono::milliseconds(100);
    f.model->now = t;
    std::string screen = f.model->View();
    bytes = screen.size();
    benchmark::DoNotOptimize(screen);
  }
  state.counters["screen_bytes"] = static_cast<double>(bytes);
}

// At 100x40, with the cursor part way down the list.
void BM_View100x40(benchmark::State& state) {
  runView(state, false);
}
void BM_View100x40Firing(benchmark::State& state) {
  runView(state, true);
}

void BM_RenderBigClock(benchmark::State& state) {
  const auto* zone = base::FindZone("Europe/Berlin");
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    t += std::chrono::milliseconds(100);
    benchmark::DoNotOptimize(ui::RenderBigClock(t, zone, 1000, 500, true));
  }
}

BENCHMARK(BM_View100x40)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_View100x40Firing)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RenderBigClock);

}  // namespace
