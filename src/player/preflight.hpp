#pragma once
// The check made at start-up and after the settings change: will an alarm be heard?

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "player/player.hpp"
#include "player/volume.hpp"

namespace player {

// The first warning that applies to the default sound setting, or nothing. It may
// run pactl (each call ended after `pactlLimit`), so it belongs off the interface's
// thread. An answer from pactl that cannot be read gives no warning.
std::optional<std::string> PreflightWarning(
    const std::string& defaultSound,
    const std::vector<std::string>& builtinFiles = DefaultSoundFiles(),
    std::chrono::milliseconds pactlLimit = kPactlLimit);

}  // namespace player
