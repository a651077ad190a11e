#pragma once
// The default sink's volume and mute state through "pactl". Every command is
// ended after a time limit, so a hanging sound server costs at most that long;
// callers run these off the interface's thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace player {

// How long one pactl command may run before it is killed.
inline constexpr std::chrono::milliseconds kPactlLimit = std::chrono::seconds(2);

// A sink's volume as pactl reports it: one raw value and one percentage per channel.
struct SinkVolume {
  std::vector<int64_t> Raw;
  std::vector<int64_t> Percent;
};

// Parse the answers of "pactl get-sink-volume" and "pactl get-sink-mute"; nothing
// when the text cannot be read.
std::optional<SinkVolume> ParseSinkVolume(std::string_view text);
std::optional<bool> ParseSinkMute(std::string_view text);

// Run "pactl" with the arguments (in the C locale, so its answers can be read) and
// give its output when it ended in time.
std::optional<std::string> RunPactl(const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = kPactlLimit);

std::optional<SinkVolume> ReadSinkVolume(std::chrono::milliseconds limit = kPactlLimit);
std::optional<bool> ReadSinkMute(std::chrono::milliseconds limit = kPactlLimit);
void SetSinkMute(bool muted, std::chrono::milliseconds limit = kPactlLimit);
// Sets every channel back to its raw value, so that a balance survives.
void SetSinkVolume(const SinkVolume& volume, std::chrono::milliseconds limit = kPactlLimit);

}  // namespace player
