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

// The sink that the commands address unless they are given a name.
inline constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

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
void SetSinkMute(bool muted, std::chrono::milliseconds limit = kPactlLimit,
                 const std::string& sink = kDefaultSink);
// Sets every channel back to its raw value, so that a balance survives.
void SetSinkVolume(const SinkVolume& volume, std::chrono::milliseconds limit = kPactlLimit,
                   const std::string& sink = kDefaultSink);

// The default sink's name ("pactl get-default-sink"), or nothing when pactl cannot
// tell or names something no command should be given.
std::optional<std::string> ReadDefaultSinkName(std::chrono::milliseconds limit = kPactlLimit);
// A sink name that can be passed to pactl: printable ASCII without blanks, not an
// option, at most 256 bytes.
bool UsableSinkName(std::string_view name);

// What the player is to give back to a sink after a rise. It is written to the
// runtime directory before the rise begins and removed once given back, so that the
// next start can give it back when lumo was killed in between.
struct VolumeRecord {
  std::string Sink;
  std::vector<int64_t> Raw;  // empty: the volume is not to be set back
  bool Muted = false;        // the sink is to be muted again
};
std::string FormatVolumeRecord(const VolumeRecord& record);
// Nothing when the text is not a whole record with a usable sink name.
std::optional<VolumeRecord> ParseVolumeRecord(std::string_view text);
// Gives back, once, what killed runs of lumo recorded in `dir`: each record is
// removed before it is applied.
void GiveBackLeftVolume(const std::string& dir, std::chrono::milliseconds limit = kPactlLimit);

}  // namespace player
