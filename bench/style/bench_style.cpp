// The styling work a view does ten times a second.

#include <benchmark/benchmark.h>

#include <string>

#include "base/text.hpp"
#include "style/style.hpp"

namespace {

// Times rendering a styled block, measuring a line's width, placing a screen and filtering text
// for printing. Inputs are built before each loop, leaving the call alone to be timed. The colour
// profile is shared state, so the benchmarks that render set it first. The sample face is 7 rows
// of 70 cells, with a block wherever row plus column divides by 3.
std::string Face() {
  std::string face;
  for (int r = 0; r < 7; ++r) {
    if (r) face += "\n";
    for (int c = 0; c < 70; ++c) face += ((r + c) % 3 == 0) ? "█" : " ";
  }
  return face;
}

void BM_RenderClockFace(benchmark::State& state) {
  style::SetProfile(static_cast<style::Profile>(state.range(0)));
  const style::Style s = style::Style{}.Foreground("#00FF88").Bold();
  const std::string face = Face();
  for (auto _ : state) benchmark::DoNotOptimize(s.Render(face));
}
BENCHMARK(BM_RenderClockFace)
    ->Arg(static_cast<int>(style::Profile::TrueColor))
    ->Arg(static_cast<int>(style::Profile::Ansi256))
    ->Arg(static_cast<int>(style::Profile::NoColor));

void BM_Width(benchmark::State& state) {
  // Bytes and cells differ here: the escape sequences take no cells, and the two symbols take
  // three bytes each.
  const std::string line =
      "\x1b[1;38;2;255;255;0m▸  ● 07:30              Morning standup      Take pills\x1b[0m";
  for (auto _ : state) benchmark::DoNotOptimize(style::Width(line));
}
BENCHMARK(BM_Width);

void BM_PlaceScreen(benchmark::State& state) {
  style::SetProfile(style::Profile::TrueColor);
  const style::Style s = style::Style{}.Foreground("#00FF88").Bold();
  std::string screen = s.Render(Face());
  // Brings the 7 face rows to 22, the widest 78 cells, which fits inside 120x40.
  for (int i = 0; i < 15; ++i) screen += "\n" + std::string(78, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(style::Place(120, 40, screen));
}
BENCHMARK(BM_PlaceScreen);

void BM_Printable(benchmark::State& state) {
  const std::string text = "Morning standup meeting — café 日本 with a\ttab";
  for (auto _ : state) benchmark::DoNotOptimize(base::Printable(text));
}
BENCHMARK(BM_Printable);

}  // namespace
