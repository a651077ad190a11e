#include "tui/renderer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "style/style.hpp"
#include "tui/vscreen.hpp"

namespace tui {
namespace {

using testing::VScreen;

constexpr std::string_view kSyncOn = "\x1b[?2026h";
constexpr std::string_view kSyncOff = "\x1b[?2026l";

// Renders frames in turn onto one virtual terminal and checks after each that
// the terminal shows exactly the frame.
class Painter {
 public:
  Painter(int width, int height) : vs_(width, height), w_(width), h_(height) {}

  std::string Draw(std::string_view frame) {
    const std::string out(r_.Render(frame, w_, h_));
    vs_.Apply(out);
    EXPECT_EQ(vs_.Diff(r_.Current()), "") << "after frame:\n" << frame;
    // Rows the renderer copied from the last frame are what reading them afresh gives.
    Screen fresh;
    fresh.Parse(frame, w_, h_);
    EXPECT_EQ(vs_.Diff(fresh), "") << "after frame:\n" << frame;
    EXPECT_TRUE(vs_.errors().empty()) << vs_.errors().front();
    EXPECT_FALSE(vs_.inSync());
    if (!out.empty()) {
      EXPECT_TRUE(out.starts_with(kSyncOn));
      EXPECT_TRUE(out.ends_with(kSyncOff));
    }
    return out;
  }
  std::string Row(int y) const { return vs_.Row(y); }
  const VScreen& screen() const { return vs_; }
  Renderer& renderer() { return r_; }

 private:
  Renderer r_;
  VScreen vs_;
  int w_, h_;
};

// What a frame's text changes inside the synchronized block, without the markers.
std::string_view Body(std::string_view out) {
  if (out.empty()) return out;
  return out.substr(kSyncOn.size(), out.size() - kSyncOn.size() - kSyncOff.size());
}

TEST(Renderer, FirstFrameThenOnlyChanges) {
  Painter p(20, 4);
  const std::string first = p.Draw("hello world\nsecond line");
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(p.Row(0), "hello world         ");

  EXPECT_EQ(p.Draw("hello world\nsecond line"), "");  // unchanged: nothing at all

  const std::string one = p.Draw("hello World\nsecond line");
  EXPECT_EQ(Body(one), "\x1b[1;7HW");
  EXPECT_EQ(p.Row(0), "hello World         ");
}

TEST(Renderer, ChangedRunsJoinedWhenShorter) {
  Painter p(60, 2);
  const std::string a(50, 'a');
  p.Draw(a);
  p.Draw("\n");
  p.Draw(a);  // the cursor is now at row 1, after the last a
  // Two changes far apart: two runs, each after the shortest move.
  const std::string far = p.Draw("X" + a.substr(2) + "Y");
  EXPECT_EQ(Body(far), "\rX\x1b[48CY");
  // Two changes one cell apart: rewriting that cell is cheaper than moving over it.
  const std::string near = p.Draw("XbaB" + a.substr(5) + "Y");
  EXPECT_EQ(Body(near), "\x1b[49DbaB");
  // Unchanged cells in between keep their pen when rewritten.
  const std::string styled = p.Draw("Xc\x1b[1maB\x1b[0m" + a.substr(5) + "Y");
  EXPECT_EQ(Body(styled), "\x1b[3Dc\x1b[1maB");
}

TEST(Renderer, ShorterLineIsErased) {
  Painter p(20, 3);
  p.Draw("a long first line\nsecond\nthird");
  const std::string out = p.Draw("short\nsecond");
  EXPECT_NE(out.find("\x1b[K"), std::string::npos);
  EXPECT_EQ(p.Row(0), "short               ");
  EXPECT_EQ(p.Row(2), "                    ");
}

TEST(Renderer, StylesAcrossAChangedRun) {
  const std::string red = "\x1b[31m", bold = "\x1b[1m", reset = "\x1b[0m";
  const std::string rgb = "\x1b[38;2;0;255;136m", grey = "\x1b[38;5;240m", bg = "\x1b[44m";
  Painter p(30, 3);
  p.Draw(red + "abc" + bold + "def" + reset + " ghi " + rgb + "jkl" + reset);
  // The run starts in the middle of the bold red span: its pen must be set again.
  p.Draw(red + "abc" + bold + "dEF" + reset + " gHi " + rgb + "jkL" + reset);
  p.Draw(grey + "abc" + bg + "dEF" + reset + "\n" + "\x1b[4;5;7;9mx" + reset);
  // An erase after a coloured background must not paint the rest of the line.
  p.Draw(bg + "ab" + reset + "\n" + "\x1b[4;5;7;9mx");
  p.Draw("\x1b[2;3mdim italic\x1b[22m plain italic" + reset);
}

TEST(Renderer, WideCharactersAndMarks) {
  Painter p(10, 3);
  p.Draw("日本語\ne\xcc\x81 x");
  EXPECT_EQ(p.Row(0), "日本語    ");
  EXPECT_EQ(p.Row(1), "e\xcc\x81 x       ");
  p.Draw("日x語\ne\xcc\x81 y");  // a narrow character over half of a wide one
  EXPECT_EQ(p.Row(0), "日x語     ");
  p.Draw("a日本語\nA\xcc\x81");  // everything shifted by one cell
  EXPECT_EQ(p.Row(0), "a日本語   ");
  p.Draw("12345678日");  // a wide character on the last two columns
  EXPECT_EQ(p.Row(0), "12345678日");
  p.Draw("123456789日");  // one that does not fit: a blank in the last column
  EXPECT_EQ(p.Row(0), "123456789 ");
}

TEST(Renderer, ClippedToTheScreen) {
  Painter p(5, 2);
  p.Draw("abcdefgh\n12345678\nthird row");
  EXPECT_EQ(p.Row(0), "abcde");
  EXPECT_EQ(p.Row(1), "12345");
  p.Draw("abcdX\n1234Y");  // writes into the last column of the last row
  EXPECT_EQ(p.Row(1), "1234Y");
  // After the last column the cursor stays there: the next move must not count from past it.
  p.Draw("abcdX\n12Z4Y");
  EXPECT_EQ(p.Row(1), "12Z4Y");
}

TEST(Renderer, ControlCharactersAndOtherSequencesDrawNothing) {
  Painter p(12, 2);
  p.Draw(
      "a\x1b[2Jb\x1b]0;title\ac\x01\x7f"
      "d\xc2\x9b"
      "e\xff");
  EXPECT_EQ(p.Row(0), "abcde\xef\xbf\xbd      ");
  p.Draw("a\tb");
  EXPECT_EQ(p.Row(0), "a       b   ");
}

// What style::Width counts for a line is what the screen lays it out in: both
// measure with the same decoding, widths and escape-sequence rules.
TEST(Screen, TakesTheCellsStyleWidthCounts) {
  struct Case {
    std::string text;  // one line, ending in something that is not a blank
    int cells;
  };
  const Case cases[] = {
      {"abc", 3},
      {"h\xc3\xa9llo", 5},
      {"e\xcc\x81", 1},
      {"\xcc\x81x", 1},  // a mark with nothing before it
      {"日本", 4},
      {"\xf0\x9f\x98\x80", 2},
      {"██─▸●○", 6},
      {"\xef\xbf\xbd\xef\xbc\xa1", 3},
      {"\xe2\x80\x8bx", 1},
      {"\x1b[1;38;2;0;255;136mab\x1b[0m", 2},
      {"\x1b]0;title\ax", 1},
      {"\x1b]0;title\x1b\\x", 1},
      {"\x1bPabc\x1b\\", 0},
      {"x\x1bPabc\x1b\\", 1},
      {"\x1bPq#0;2;0;0;0\ax", 1},
      {"\x1b^pm\x1b\\x", 1},
      {"\x1b_apc\ax", 1},
      {"ab\x1bPno end in sight", 2},
      {"\x1b"
       "7x",
       1},
      {"\x1b[12\x01x", 1},             // a CSI broken off by a control byte
      {"\x1b[1\xf0\x9f\x98\x80x", 3},  // ... or by a wide character, which still counts
      {"ab\x1b", 2},
      {"\x01\x7fx", 1},
      {"\xc2\x9bx", 1},
      {"\xff"
       "a",
       2},
      {"\xe2\x94"
       "a",
       3},
      {"\xed\xa0\x80x", 4},
  };
  for (const auto& c : cases) {
    Screen screen;
    screen.Parse(c.text, 80, 1);
    EXPECT_EQ(screen.RowEnd(0), c.cells) << ::testing::PrintToString(c.text);
    EXPECT_EQ(style::Width(c.text), c.cells) << ::testing::PrintToString(c.text);
  }
}

TEST(Renderer, InvalidateAndResizeRepaintFully) {
  Renderer r;
  EXPECT_NE(r.Render("abc", 10, 2).find("\x1b[2J"), std::string_view::npos);
  EXPECT_EQ(r.Render("abc", 10, 2), "");
  r.Invalidate();
  EXPECT_NE(r.Render("abc", 10, 2).find("\x1b[2J"), std::string_view::npos);
  EXPECT_NE(r.Render("abc", 11, 2).find("\x1b[2J"), std::string_view::npos);
  EXPECT_EQ(r.Rows(), 1);
}

// A repeated frame is skipped without a layout; what follows must still be drawn
// against what the terminal shows, in a buffer the caller reuses as views do.
TEST(Renderer, RepeatedFramesAreSkippedAndLaterOnesDiffCorrectly) {
  Painter p(12, 3);
  std::string buf = "ab\x1b[1m日c\x1b[0m\nrow two";
  p.Draw(buf);
  EXPECT_EQ(p.Draw(buf), "");
  EXPECT_EQ(p.renderer().Current().Frame(), buf);
  buf[1] = 'B';  // same buffer, changed in place
  EXPECT_EQ(Body(p.Draw(buf)), "\x1b[1;2HB");
  EXPECT_EQ(p.Draw(buf), "");
  buf[1] = 'b';
  EXPECT_EQ(Body(p.Draw(buf)), "\x1b[1Db");
  // Invalidate and a new size still repaint a repeated frame.
  p.renderer().Invalidate();
  EXPECT_NE(p.Draw(buf).find("\x1b[2J"), std::string::npos);
  Renderer r;
  EXPECT_FALSE(r.Render(buf, 5000, 3).empty());
  EXPECT_EQ(r.Render(buf, 6000, 3), "");  // both clipped to the same width
  EXPECT_NE(r.Render(buf, 5000, 4).find("\x1b[2J"), std::string_view::npos);
}

// A big clock face: seven rows of 70 cells in one style, as the clock screen draws it.
std::string ClockFace(const std::string& time) {
  std::string rows[7];
  for (char ch : time) {
    for (int r = 0; r < 7; ++r) {
      if (!rows[r].empty()) rows[r] += "  ";
      if (ch == ':') {
        rows[r] += (r == 2 || r == 4) ? " ██ " : "    ";
        continue;
      }
      const int d = ch - '0';
      for (int c = 0; c < 8; ++c) rows[r] += ((d * 7 + r * 3 + c) % 5 < 2) ? "█" : " ";
    }
  }
  std::string face;
  for (int r = 0; r < 7; ++r) face += (r ? "\n" : "") + rows[r];
  style::SetProfile(style::Profile::TrueColor);
  const std::string styled = style::Style{}.Foreground("#00FF88").Bold().Render(face);
  return style::Place(120, 40, styled);
}

TEST(Renderer, OneDigitOfTheClockCostsLittle) {
  Painter p(120, 40);
  p.Draw(ClockFace("07:05:09"));
  const std::string out = p.Draw(ClockFace("07:05:08"));
  EXPECT_FALSE(out.empty());
  EXPECT_LT(out.size(), 200u) << ::testing::PrintToString(out);
}

// Random frames from a small alphabet: whatever changes, the terminal ends up
// showing exactly the frame.
TEST(Renderer, RandomFramesAlwaysLandExactly) {
  const std::vector<std::string> pieces = {"a",
                                           "b",
                                           " ",
                                           "  ",
                                           "日",
                                           "語",
                                           "e\xcc\x81",
                                           "\n",
                                           "\x1b[0m",
                                           "\x1b[1m",
                                           "\x1b[31m",
                                           "\x1b[38;5;200m",
                                           "\x1b[38;2;1;2;3m",
                                           "\x1b[44m",
                                           "\x1b[7m",
                                           "\x1b[22m",
                                           "x",
                                           "─",
                                           "\t"};
  std::mt19937 rng(42);
  for (int run = 0; run < 20; ++run) {
    const int w = 1 + static_cast<int>(rng() % 12), h = 1 + static_cast<int>(rng() % 5);
    Painter p(w, h);
    std::string frame;
    for (int step = 0; step < 60; ++step) {
      if (rng() % 3 == 0 || frame.empty()) {
        frame.clear();
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) frame += pieces[rng() % pieces.size()];
      } else {
        // Small edits keep most of the frame, as a clock does.
        const size_t at = rng() % (frame.size() + 1);
        frame.insert(at, pieces[rng() % pieces.size()]);
        if (frame.size() > 2 && rng() % 2) frame.erase(rng() % frame.size(), 1);
      }
      if (rng() % 17 == 0) p.renderer().Invalidate();
      p.Draw(frame);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Frames of several lines where each step changes one line, as the clock changes a
// few rows of a screen: unchanged lines are copied from the last frame, also after a
// style left open on the line before, an invalid byte or a mark that had to move.
TEST(Renderer, UnchangedLinesAreCopiedExactly) {
  const std::vector<std::string> pieces = {
      "a",        " ",       "日", "e\xcc\x81", "\x1b[1m\xcc\x81", "\xff", "\x1b[0m", "\x1b[31m",
      "\x1b[44m", "\x1b[7m", "\t", "─"};
  std::mt19937 rng(7);
  for (int run = 0; run < 20; ++run) {
    const int w = 1 + static_cast<int>(rng() % 10), h = 2 + static_cast<int>(rng() % 5);
    Painter p(w, h);
    std::vector<std::string> lines(static_cast<size_t>(h) + 1);
    for (int step = 0; step < 40; ++step) {
      std::string& line = lines[rng() % lines.size()];
      line.clear();
      for (int i = static_cast<int>(rng() % 8); i > 0; --i) line += pieces[rng() % pieces.size()];
      std::string frame;
      for (size_t i = 0; i < lines.size(); ++i) frame += (i ? "\n" : "") + lines[i];
      p.Draw(frame);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // An unchanged row costs no bytes, even when a style runs into it from above.
  Painter p(10, 3);
  p.Draw("\x1b[1mtop\nmid\x1b[0m\nend");
  EXPECT_EQ(Body(p.Draw("\x1b[1mTop\nmid\x1b[0m\nend")), "\x1b[1H\x1b[1mT");
}

TEST(Pen, AppliesSgr) {
  Pen p;
  p.ApplySgr("1;4;31;44");
  EXPECT_EQ(p.attrs, Pen::Bold | Pen::Underline);
  EXPECT_EQ(p.fg, Pen::kBasic | 1);
  EXPECT_EQ(p.bg, Pen::kBasic | 4);
  p.ApplySgr("22;24;91;49");
  EXPECT_EQ(p.attrs, 0);
  EXPECT_EQ(p.fg, Pen::kBasic | 9);
  EXPECT_EQ(p.bg, 0u);
  p.ApplySgr("38;5;208;48;2;1;2;3");
  EXPECT_EQ(p.fg, Pen::kIndexed | 208);
  EXPECT_EQ(p.bg, Pen::kRgb | 0x010203);
  p.ApplySgr("38:2::10:20:30;4:0;5");
  EXPECT_EQ(p.fg, Pen::kRgb | 0x0a141e);
  EXPECT_EQ(p.attrs, Pen::Blink);
  p.ApplySgr("");
  EXPECT_EQ(p, Pen{});
  p.ApplySgr("38;5");  // cut short: no harm
  p.ApplySgr("38;2;999;-1");
}

}  // namespace
}  // namespace tui
