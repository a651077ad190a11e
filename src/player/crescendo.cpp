#include "player/crescendo.hpp"

#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"

namespace player {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void setVolume(int64_t pct, milliseconds limit) {
  auto child = base::Start({"pactl", "set-sink-volume", "@DEFAULT_SINK@", fmt::format("{}%", pct)});
  if (!child) return;
  auto waited = child->WaitFor(limit);
  if (waited && !*waited) {
    (void)child->Kill(SIGKILL);
    (void)child->Wait();
  }
}

namespace {

// The clamped range of a rise.
std::pair<int64_t, int64_t> range(const CrescendoConfig& config) {
  return {std::max<int64_t>(config.StartPct, 0), std::min<int64_t>(config.EndPct, 150)};
}

}  // namespace

bool CrescendoSetsVolume(const CrescendoConfig& config) {
  const auto [start, end] = range(config);
  return start < end;
}

void crescendoLoop(const CrescendoConfig& config, const base::SignalPtr& stop, base::SignalPtr done,
                   milliseconds step, milliseconds commandLimit) {
  struct RaiseOnExit {
    base::SignalPtr signal;
    ~RaiseOnExit() { signal->Raise(); }
  } raiseDone{std::move(done)};

  const auto [start, end] = range(config);
  if (start >= end) return;

  setVolume(start, commandLimit);

  // A periodic ticker: ticks fall on a fixed grid; ticks missed while a command
  // runs are not made up, but one that fell due makes the next wait return at once.
  step = std::max(step, milliseconds(1));
  const auto origin = steady_clock::now();
  auto nextTick = origin + step;

  const int64_t steps = config.DurationS > 0 ? config.DurationS : 1;
  const double stepSize = static_cast<double>(end - start) / static_cast<double>(steps);
  double level = static_cast<double>(start);
  for (int64_t i = 0; i < steps; ++i) {
    if (stop->WaitUntil(nextTick)) return;
    const auto now = steady_clock::now();
    nextTick = origin + step * ((now - origin) / step + 1);
    level += stepSize;
    // The level stays within [start, end], so the conversion is exact truncation.
    setVolume(static_cast<int64_t>(level), commandLimit);
  }
  // Accumulated rounding can leave the last step just below the end.
  setVolume(end, commandLimit);
}

}  // namespace player
