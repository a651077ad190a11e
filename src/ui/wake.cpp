#include "ui/wake.hpp"

#include <algorithm>
#include <optional>

#include "ui/model.hpp"

namespace ui {
namespace {

using namespace std::chrono;
using WallTime = system_clock::time_point;

// A day clear of the ends of the clock's range, so that offsets and steps cannot overflow.
constexpr auto kMargin = days(2);

// The first multiple of kScreenStep at or after t.
WallTime stepAtOrAfter(WallTime t) {
  const auto step = duration_cast<WallTime::duration>(kScreenStep).count();
  const auto v = t.time_since_epoch().count();
  auto q = v / step;
  if (q * step < v) ++q;  // round up, before the epoch too
  return WallTime(WallTime::duration(q * step));
}

// Two stored 64-bit periods add up to more than 64 bits; the wider type is the extension it is.
__extension__ typedef __int128 WideInt;

// The first instant after t at which the colon appears or disappears, or none.
std::optional<WallTime> nextBlinkEdge(WallTime t, int64_t onMs, int64_t offMs) {
  // The same rule as the clock face: shown while the phase is below onMs. Without a
  // positive period, or with the colon always on or always off, nothing changes.
  const WideInt period = static_cast<WideInt>(onMs) + offMs;
  if (period <= 0 || onMs <= 0 || onMs >= period) return std::nullopt;
  const WideInt ms = floor<milliseconds>(t).time_since_epoch().count();
  WideInt phase = ms % period;
  if (phase < 0) phase += period;
  const WideInt wait = phase < onMs ? onMs - phase : period - phase;
  // The minute and the second are always nearer than a day; farther edges do not matter.
  if (wait > duration_cast<milliseconds>(kMargin).count()) return std::nullopt;
  return floor<milliseconds>(t) + milliseconds(static_cast<int64_t>(wait));
}

}  // namespace

WallTime NextScreenChange(const ScreenClock& c, WallTime wallNow) {
  const WallTime lo = WallTime::min() + 2 * kMargin;
  const WallTime hi = WallTime::max() - 2 * kMargin;
  const WallTime shown = std::clamp(c.shown, lo, hi);
  const auto secs = floor<seconds>(shown);

  // With seconds hidden the face changes with the local minute and the date line at
  // local midnight, both as long as the zone's offset stays as it is; where the offset
  // changes the whole face may, so the end of the offset is a change of its own.
  WallTime next = hi;
  if (c.showSeconds) {
    next = secs + seconds(1);
  } else {
    seconds offset{0};
    if (c.zone != nullptr) {
      const date::sys_info info = c.zone->get_info(secs);
      offset = info.offset;
      // Compared in seconds: a zone's last offset "ends" far beyond the clock's range.
      if (info.end > secs && info.end < floor<seconds>(next)) next = info.end;
    }
    const auto local = secs.time_since_epoch() + offset;
    next = std::min<WallTime>(next, secs + (floor<minutes>(local) + minutes(1) - local));
    next = std::min<WallTime>(next, secs + (floor<days>(local) + days(1) - local));
  }

  if (auto edge = nextBlinkEdge(shown, c.blinkOnMs, c.blinkOffMs)) {
    next = std::min(next, stepAtOrAfter(*edge));
  }
  if (c.snoozeUntil != WallTime{} && c.snoozeUntil > shown) {
    next = std::min(next, stepAtOrAfter(std::min(c.snoozeUntil, hi)));
  }
  if (c.firing) {
    next = std::min(next, stepAtOrAfter(std::clamp(wallNow, lo, hi) + nanoseconds(1)));
  }
  return next;
}

ScreenClock ScreenClockOf(const Model& model) {
  const ModelState& m = model.State();
  return ScreenClock{m.now,
                     m.zone,
                     m.settings.ShowSeconds,
                     m.settings.BlinkOnMs,
                     m.settings.BlinkOffMs,
                     m.firingAlarm.has_value(),
                     m.snoozeUntil};
}

// After every message the clock's one wake-up is moved to the next instant at which the
// screen can change: a message may have started a firing, a snooze or new settings.
// Re-arming only when the instant moves keeps the usual message free of timer work.
Cmd Model::keepClock(Cmd cmd) {
  if (!clockRunning || cmd.IsQuit()) return cmd;
  const WallTime wake = NextScreenChange(ScreenClockOf(*this), env.wallNow());
  if (clockWake == wake) return cmd;
  clockWake = wake;
  return Cmd::Batch({std::move(cmd), tick(wake)});
}

Cmd tick(std::chrono::system_clock::time_point at) {
  return Cmd::At(
      at, [](std::chrono::system_clock::time_point t) { return Msg(tickMsg{t}); }, "clock");
}

}  // namespace ui
