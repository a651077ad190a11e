// Diffing and encoding frames: a 200x50 screen with one line or every line
// changed, and a big styled clock where one digit changes.

#include <benchmark/benchmark.h>

#include <string>

#include "style/style.hpp"
#include "tui/decoder.hpp"
#include "tui/renderer.hpp"

namespace {

// Times what the renderer emits between successive frames, and the decoding of typed input. Whole
// frames are built as styled text beforehand, then one renderer is fed two of them in turn, so
// each timed call has the other frame as its predecessor. The renderer must therefore outlive the
// loop. The counters report the average output per timed frame.
constexpr int kWidth = 200, kHeight = 50;

// A screen of styled text lines; `salt` changes the content of the chosen lines.
std::string Screen(int salt, int changedLine) {
  style::SetProfile(style::Profile::TrueColor);
  static const style::Style kA = style::Style{}.Foreground("#00FF88").Bold();
  static const style::Style kB = style::Style{}.Foreground("#888888");
  std::string frame;
  for (int y = 0; y < kHeight; ++y) {
    // A negative changedLine salts every row. With 25, only row 25 takes the salt, so salts 0 and
    // 3 give frames that differ in that row alone.
    const int s = (changedLine < 0 || y == changedLine) ? salt : 0;
    std::string text;
    // Salt 3 shifts every letter: row 0 starts "aho" without it and "dkr" with it. All ASCII, so
    // the cut at 45 can't split a character.
    for (int x = 0; text.size() < 90; ++x) text += static_cast<char>('a' + (x * 7 + y + s) % 26);
    frame += (y ? "\n" : "") + kA.Render(text.substr(0, 45)) + "  " + kB.Render(text.substr(45)) +
             "  ─── " + std::to_string(y * 1000 + s);
  }
  return frame;
}

void Alternate(benchmark::State& state, const std::string& a, const std::string& b) {
  tui::Renderer r;
  // The first full draw stays out of the timing and the byte count; the loop then starts with b.
  r.Render(a, kWidth, kHeight);
  size_t bytes = 0, frames = 0;
  bool flip = false;
  for (auto _ : state) {
    const auto out = r.Render(flip ? a : b, kWidth, kHeight);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
    ++frames;
    flip = !flip;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}

void BM_OneLineChanged(benchmark::State& state) {
  Alternate(state, Screen(0, 25), Screen(3, 25));
}
BENCHMARK(BM_OneLineChanged);

void BM_AllLinesChanged(benchmark::State& state) {
  Alternate(state, Screen(0, -1), Screen(3, -1));
}
BENCHMARK(BM_AllLinesChanged);

void BM_Unchanged(benchmark::State& state) {
  // Equal frames show the cost of finding nothing to change.
  const std::string a = Screen(0, -1);
  Alternate(state, a, a);
}
BENCHMARK(BM_Unchanged);

// A 70-cell clock face of block characters in one style, centred on a 120x40 screen.
std::string Clock(const std::string& time) {
  std::string rows[7];
  for (char ch : time) {
    for (int r = 0; r < 7; ++r) {
      // Gaps go between glyphs only: six digits of 8, two colons of 4 and seven gaps of 2 make 70
      // cells.
      if (!rows[r].empty()) rows[r] += "  ";
      if (ch == ':') {
        rows[r] += (r == 1 || r == 2 || r == 4 || r == 5) ? " ██ " : "    ";
        continue;
      }
      const int d = ch - '0';
      // In the top row, 8 fills columns 0, 4 and 5, while 9 fills 2, 3 and 7. Digits five apart,
      // such as 0 and 5, come out identical.
      for (int c = 0; c < 8; ++c) rows[r] += ((d * 7 + r * 3 + c) % 5 < 2) ? "█" : " ";
    }
  }
  std::string face;
  for (int r = 0; r < 7; ++r) face += (r ? "\n" : "") + rows[r];
  style::SetProfile(style::Profile::TrueColor);
  static const style::Style kClock = style::Style{}.Foreground("#00FF88").Bold();
  return style::Place(120, 40, kClock.Render(face) + "\n\nFriday, 07 March 2025");
}

void BM_ClockOneDigit(benchmark::State& state) {
  const std::string a = Clock("07:05:08"), b = Clock("07:05:09");
  tui::Renderer r;
  r.Render(a, 120, 40);
  size_t bytes = 0, frames = 0;
  bool flip = false;
  for (auto _ : state) {
    const auto out = r.Render(flip ? a : b, 120, 40);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
    ++frames;
    flip = !flip;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_ClockOneDigit);

void BM_DecodeTyping(benchmark::State& state) {
  // Mixes plain letters, arrow keys, Enter, Backspace, Alt+j, wide characters and Ctrl+Right. It
  // ends on a finished sequence, so no partial escape runs into the next pass.
  const std::string input = "hello world\x1b[A\x1b[B\r\x7f\x1bj日本\x1b[1;5C";
  tui::Decoder d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Feed(input));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_DecodeTyping);

}  // namespace
