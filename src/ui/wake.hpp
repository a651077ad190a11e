#pragma once
// When the screen can next change, so that the loop sleeps until then and no longer.

#include <chrono>
#include <cstdint>

#include "base/timezone.hpp"

namespace ui {

// What of the model decides how the screen changes with time alone.
struct ScreenClock {
  std::chrono::system_clock::time_point shown;  // the time the screen shows (Model::now)
  base::Zone zone;                              // empty: UTC
  bool showSeconds = true;
  int64_t blinkOnMs = 0;
  int64_t blinkOffMs = 0;
  bool firing = false;                                // the firing flash changes every step
  std::chrono::system_clock::time_point snoozeUntil;  // the epoch: no snooze line
};

// The screen is defined by a clock that ticks on every wall-clock multiple of this step.
inline constexpr std::chrono::milliseconds kScreenStep{100};

// The first multiple of kScreenStep at which that clock could draw a different screen
// from the one drawn for `shown`: the next second (or local minute with the seconds
// hidden), the next edge of the colon blink, the next change of the zone's offset or of
// the local date, the end of the snooze line, and while an alarm fires the next step
// after `wallNow` (the flash is counted from the moment it started, not from `shown`).
// The result may lie at or before wallNow when the screen is behind: wake at once then.
std::chrono::system_clock::time_point NextScreenChange(
    const ScreenClock& clock, std::chrono::system_clock::time_point wallNow);

class Model;

// The part of the model that NextScreenChange reads.
ScreenClock ScreenClockOf(const Model& m);

}  // namespace ui
