/*
 * Runs pactl as a child process, turns its text answers into values, and keeps a text record from
 * which another run can give back a volume and mute. The readers pass the output of RunPactl to a
 * parser that gives nothing when the text has another shape; the setters drop the result. Raw
 * values are what is set and recorded, while percentages only come out of reading.
 */
#include "player/volume.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>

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
  // Each round takes one channel up to its comma. From "front-left: 65536 / 100% / 0.00 dB" the
  // raw value is what stands between the colon and the first slash, the percentage what stands
  // between the two slashes; the decibels are ignored. One malformed channel discards the whole
  // answer, so a partial volume is never given back.
  while (!base::Trim(line).empty()) {
    std::string_view channel = line.substr(0, line.find(','));
    // The last channel has no comma after it, so size + 1 would reach past the end of the line,
    // which remove_prefix does not allow.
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
  // A bare "Volume:" gives nothing instead of an empty list, which PreflightWarning would take for
  // silence because all_of holds for no elements.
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
  // The parsers match the English words "Volume:" and "Mute: yes", which a translated pactl would
  // not print.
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

void SetSinkMute(bool muted, std::chrono::milliseconds limit, const std::string& sink) {
  (void)RunPactl({"set-sink-mute", sink, muted ? "1" : "0"}, limit);
}

void SetSinkVolume(const SinkVolume& volume, std::chrono::milliseconds limit,
                   const std::string& sink) {
  std::vector<std::string> args = {"set-sink-volume", sink};
  // One argument per channel, in the order they were read, keeps the balance: 65536 and 32768 go
  // back as two values, not one level for both.
  for (int64_t raw : volume.Raw) args.push_back(std::to_string(raw));
  (void)RunPactl(args, limit);
}

// The name becomes a pactl argument and a line of the record, so a leading "-" could be read as an
// option and a newline would split the line. Bytes beyond ASCII fail the range check whether char
// is signed or not.
bool UsableSinkName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::optional<std::string> ReadDefaultSinkName(std::chrono::milliseconds limit) {
  auto out = RunPactl({"get-default-sink"}, limit);
  if (!out) return std::nullopt;
  std::string_view name = base::Trim(*out);
  if (!UsableSinkName(name)) return std::nullopt;
  return std::string(name);
}

// "sink NAME", then "volume RAW..." and "muted" when they are to be given back,
// then "end", so that a record cut short is never taken for a whole one.
std::string FormatVolumeRecord(const VolumeRecord& record) {
  std::string text = "sink " + record.Sink + "\n";
  if (!record.Raw.empty()) {
    text += "volume";
    for (int64_t raw : record.Raw) text += " " + std::to_string(raw);
    text += "\n";
  }
  if (record.Muted) text += "muted\n";
  return text + "end\n";
}

std::optional<VolumeRecord> ParseVolumeRecord(std::string_view text) {
  VolumeRecord record;
  bool ended = false;
  // Reading stops at "end". A second "sink" or "volume" line no longer meets its condition, falls
  // through to the last branch and rejects the record.
  while (!text.empty() && !ended) {
    const size_t nl = text.find('\n');
    // Every line is written with its newline, so a line without one was cut short.
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.starts_with("sink ") && record.Sink.empty()) {
      record.Sink = std::string(line.substr(5));
      if (!UsableSinkName(record.Sink)) return std::nullopt;
    } else if (line.starts_with("volume ") && record.Raw.empty()) {
      line.remove_prefix(7);
      while (!line.empty()) {
        const std::string_view word = line.substr(0, line.find(' '));
        line.remove_prefix(std::min(line.size(), word.size() + 1));
        auto raw = number(word);
        // A sink's volume is at most 2^31 - 1 in pactl's raw units.
        if (!raw || *raw > INT32_MAX || record.Raw.size() >= 32) return std::nullopt;
        record.Raw.push_back(*raw);
      }
      if (record.Raw.empty()) return std::nullopt;
    } else if (line == "muted") {
      record.Muted = true;
    } else if (line == "end") {
      ended = true;
    } else {
      return std::nullopt;
    }
  }
  if (!ended || record.Sink.empty()) return std::nullopt;
  return record;
}

void GiveBackLeftVolume(const std::string& dir, std::chrono::milliseconds limit) {
  for (const base::StaleRecord& stale : base::StaleRecords(dir, "volume")) {
    std::string text;
    {
      std::ifstream in(stale.path);
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
    // Forgotten first: whatever happens next, it is never given back twice.
    ::unlink(stale.path.c_str());
    auto record = ParseVolumeRecord(text);
    if (!record) continue;
    // The percentages stay empty because SetSinkVolume uses only the raw values.
    if (!record->Raw.empty()) SetSinkVolume({record->Raw, {}}, limit, record->Sink);
    // Without a "muted" line the sink's mute state is left as it is.
    if (record->Muted) SetSinkMute(true, limit, record->Sink);
  }
}

}  // namespace player
