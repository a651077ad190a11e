/*
 * Finds the next wall-clock multiple of an interval by flooring division on raw clock ticks.
 */
#include "tui/timer.hpp"

#include <algorithm>

namespace tui {

WallClock::time_point NextTick(WallClock::time_point now, std::chrono::milliseconds interval) {
  interval = std::clamp(interval, std::chrono::milliseconds(1), kMaxTimer);
  const auto step = std::chrono::duration_cast<WallClock::duration>(interval).count();
  const auto t = now.time_since_epoch().count();
  auto q = t / step;
  // With step 1000 and t -1500, division gives -1; q becomes -2 and the result -1000.
  if (t % step < 0) --q;  // floor for instants before the epoch
  return WallClock::time_point(WallClock::duration((q + 1) * step));
}

}  // namespace tui
