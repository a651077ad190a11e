#include "player/volume.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

namespace player {
namespace {

// A count or a raw volume: decimal digits, blanks around them allowed.
std::optional<int64_t> number(std::string_view s) {
  auto v = base::ParseInt(base::Trim(s));
  if (!v || *v < 0) return std::nullopt;
  return *v;
}

}  // namespace

// "Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB"
// and, on a line of its own, the balance.
std::optional<SinkVolume> ParseSinkVolume(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.starts_with("Volume:")) return std::nullopt;
  line.remove_prefix(7);
  SinkVolume v;
  while (!base::Trim(line).empty()) {
    std::string_view channel = line.substr(0, line.find(','));
    line.remove_prefix(std::min(line.size(), channel.size() + 1));
    const size_t colon = channel.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = channel.substr(colon + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view pct = rest.substr(slash + 1);
    pct = base::Trim(pct.substr(0, pct.find('/')));
    if (!pct.ends_with('%')) return std::nullopt;
    auto raw = number(rest.substr(0, slash));
    auto percent = number(pct.substr(0, pct.size() - 1));
    if (!raw || !percent) return std::nullopt;
    v.Raw.push_back(*raw);
    v.Percent.push_back(*percent);
  }
  if (v.Raw.empty()) return std::nullopt;
  return v;
}

std::optional<bool> ParseSinkMute(std::string_view text) {
  text = base::Trim(text);
  if (text == "Mute: yes") return true;
  if (text == "Mute: no") return false;
  return std::nullopt;
}

std::optional<std::string> RunPactl(const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = base::StartReading(argv, {"LC_ALL=C"});
  if (!child) return std::nullopt;
  return base::ReadAllAndWait(*child, limit);
}

std::optional<SinkVolume> ReadSinkVolume(std::chrono::milliseconds limit) {
  auto out = RunPactl({"get-sink-volume", "@DEFAULT_SINK@"}, limit);
  if (!out) return std::nullopt;
  return ParseSinkVolume(*out);
}

std::optional<bool> ReadSinkMute(std::chrono::milliseconds limit) {
  auto out = RunPactl({"get-sink-mute", "@DEFAULT_SINK@"}, limit);
  if (!out) return std::nullopt;
  return ParseSinkMute(*out);
}

void SetSinkMute(bool muted, std::chrono::milliseconds limit) {
  (void)RunPactl({"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}, limit);
}

void SetSinkVolume(const SinkVolume& volume, std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"set-sink-volume", "@DEFAULT_SINK@"};
  for (int64_t raw : volume.Raw) args.push_back(std::to_string(raw));
  (void)RunPactl(args, limit);
}

}  // namespace player
