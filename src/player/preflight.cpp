/*
 * Looks for a reason why an alarm would not be heard and returns the first one found. The lookups
 * on PATH and the file checks come first; pactl is run only when they have found nothing, since it
 * may take up to the limit for each call.
 */
#include "player/preflight.hpp"

#include <algorithm>

#include "base/process.hpp"

namespace player {

std::optional<std::string> PreflightWarning(const std::string& defaultSound,
                                            const std::vector<std::string>& builtinFiles,
                                            std::chrono::milliseconds pactlLimit) {
  if (!findPlayer()) {
    return "Warning: no audio player found (paplay, aplay, mpv, ffplay); alarms ring the terminal "
           "bell";
  }
  if (defaultSound.empty() || defaultSound == "default") {
    if (!resolveSound("default", builtinFiles)) {
      return "Warning: no default sound file found; alarms ring the terminal bell";
    }
  } else if (!SoundReadable(defaultSound)) {
    return "Warning: sound file not found: " + defaultSound + "; alarms ring the terminal bell";
  }
  if (!base::FindExecutable("pactl")) return std::nullopt;
  if (ReadSinkMute(pactlLimit).value_or(false)) return "Warning: the audio output is muted";
  if (auto volume = ReadSinkVolume(pactlLimit)) {
    // One channel above zero is enough to count as audible: 0% and 40% give no warning, 0% and 0%
    // do.
    const bool silent = std::all_of(volume->Percent.begin(), volume->Percent.end(),
                                    [](int64_t pct) { return pct == 0; });
    if (silent) return "Warning: the audio output volume is 0%";
  }
  return std::nullopt;
}

}  // namespace player
