#pragma once
// A fake "pactl" that keeps a sink's state in two files, so tests can see what the
// player read, changed and gave back. Every call is logged to "pactl.log".

#include <string>

#include "player/fake_bin.hpp"

namespace lumo_test {

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The one sink's name, as "get-default-sink" gives it.
inline constexpr char kFakeSinkName[] = "alsa_output.fake.analog-stereo";

// The state files: "sink.vol" holds the raw volume of each channel, "sink.mute"
// "yes" or "no". `extra` runs first and may answer a call itself (and exit).
inline void AddFakePactl(const FakeBin& bin, const std::string& rawVolumes, bool muted,
                         const std::string& extra = "") {
  WriteFile(bin.dir() / "sink.vol", rawVolumes + "\n");
  WriteFile(bin.dir() / "sink.mute", muted ? "yes\n" : "no\n");
  std::string script = R"sh(
case "$1" in
get-sink-volume)
  line="Volume:"; sep=""
  for r in $(cat @VOL@); do
    line="$line$sep front-left: $r / $(( (r * 100 + 32768) / 65536 ))% / 0.00 dB"; sep=","
  done
  echo "$line"; echo "        balance 0.00" ;;
get-sink-mute)
  echo "Mute: $(cat @MUTE@)" ;;
get-default-sink)
  echo "@SINK@" ;;
set-sink-mute)
  if [ "$3" = 1 ]; then echo yes > @MUTE@; else echo no > @MUTE@; fi ;;
set-sink-volume)
  shift 2
  case "$1" in
  *%) n=$(wc -w < @VOL@); p=${1%\%}; out=""
      for i in $(seq "$n"); do out="$out $(( p * 65536 / 100 ))"; done
      echo $out > @VOL@ ;;
  *) echo "$@" > @VOL@ ;;
  esac ;;
esac
)sh";
  script = ReplaceAll(script, "@VOL@", ShQuote((bin.dir() / "sink.vol").string()));
  script = ReplaceAll(script, "@SINK@", kFakeSinkName);
  script = ReplaceAll(script, "@MUTE@", ShQuote((bin.dir() / "sink.mute").string()));
  bin.AddLogging("pactl", extra + "\n" + script, "pactl.log");
}

inline std::string SinkVolume(const FakeBin& bin) {
  std::string s = ReadFile(bin.dir() / "sink.vol");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

inline bool SinkMuted(const FakeBin& bin) {
  return ReadFile(bin.dir() / "sink.mute") == "yes\n";
}

}  // namespace lumo_test
