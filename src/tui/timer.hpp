#pragma once
// Timer arithmetic of the loop.

#include <chrono>

#include "tui/cmd.hpp"

namespace tui {

// Timers longer than this are cut to it, so deadlines cannot overflow.
inline constexpr std::chrono::milliseconds kMaxTimer = std::chrono::hours(24 * 366);

// The first multiple of `interval` on the wall clock (counted from the Unix epoch)
// that is strictly after `now`: a start exactly on a multiple waits a full interval.
// Intervals below 1 ms count as 1 ms.
WallClock::time_point NextTick(WallClock::time_point now, std::chrono::milliseconds interval);

}  // namespace tui
