#pragma once
// The volume crescendo: raises the default sink's volume through "pactl" once a
// step, from a start percentage to an end percentage. Giving the volume back
// afterwards is the player's part.

#include <chrono>
#include <cstdint>

#include "base/signal.hpp"
#include "player/volume.hpp"

namespace player {

struct CrescendoConfig {
  bool Enabled = false;
  int64_t StartPct = 0;
  int64_t EndPct = 0;
  int64_t DurationS = 0;
};

// Longest a single volume command may run before it is killed, so that stopping
// a crescendo never hangs on a stuck "pactl".
inline constexpr std::chrono::milliseconds kVolumeCommandLimit = kPactlLimit;

// Runs the rise on the calling thread and raises `done` when it ends, by any path.
// `step` is the tick period (one second in the program, one tick per second of DurationS).
void crescendoLoop(const CrescendoConfig& config, const base::SignalPtr& stop, base::SignalPtr done,
                   std::chrono::milliseconds step = std::chrono::seconds(1),
                   std::chrono::milliseconds commandLimit = kVolumeCommandLimit);

// Whether crescendoLoop issues any volume command for this configuration.
bool CrescendoSetsVolume(const CrescendoConfig& config);

// Runs "pactl set-sink-volume @DEFAULT_SINK@ <pct>%" and waits for it, at most
// `limit`; a command still running then is killed. Failures are ignored.
void setVolume(int64_t pct, std::chrono::milliseconds limit = kVolumeCommandLimit);

}  // namespace player
