#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "base/timezone.hpp"

namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// The font as drawn: "." is a blank cell, "█" a block. Columns 0-9 are the digits,
// then the colon shown and the colon hidden.
constexpr std::array<std::array<std::string_view, 12>, 7> kFont = {{
    {".██████.", "....██..", ".██████.", ".██████.", "██....██", "████████", ".██████.", "████████",
     ".██████.", ".██████.", "....", "...."},
    {"██....██", "..████..", "██....██", "██....██", "██....██", "██......", "██......", "██....██",
     "██....██", "██....██", ".██.", "...."},
    {"██..████", "....██..", "......██", "......██", "██....██", "██......", "██......", "....██..",
     "██....██", "██....██", ".██.", "...."},
    {"██.██.██", "....██..", "..█████.", "..█████.", "████████", "███████.", "███████.", "...██...",
     ".██████.", ".███████", "....", "...."},
    {"████..██", "....██..", "██......", "......██", "......██", "......██", "██....██", "..██....",
     "██....██", "......██", ".██.", "...."},
    {"██....██", "....██..", "██....██", "██....██", "......██", "██....██", "██....██", "..██....",
     "██....██", "......██", ".██.", "...."},
    {".██████.", "..██████", "████████", ".██████.", "......██", ".██████.", ".██████.", "..██....",
     ".██████.", ".██████.", "....", "...."},
}};

std::string cell(int row, int glyph) {
  std::string out;
  for (char c : kFont[static_cast<std::size_t>(row)][static_cast<std::size_t>(glyph)]) {
    if (c == '.')
      out += ' ';
    else
      out += c;
  }
  return out;
}

// The face expected for a time text like "07:05:09", built from the drawn font.
std::string expectedFace(std::string_view text, bool colonShown) {
  std::string out;
  for (int row = 0; row < 7; ++row) {
    if (row > 0) out += '\n';
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0) out += "  ";
      out += text[i] == ':' ? cell(row, colonShown ? 10 : 11) : cell(row, text[i] - '0');
    }
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

const date::time_zone* zone(const char* name) {
  const auto* z = base::FindZone(name);
  EXPECT_NE(z, nullptr) << name;
  return z;
}

// A UTC wall time plus milliseconds.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return date::sys_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

TEST(BigClock, EveryGlyphAsDrawn) {
  // Together these times use every digit; a period with no off time keeps the colon shown.
  struct Case {
    system_clock::time_point t;
    bool seconds;
    const char* text;
  };
  const Case cases[] = {
      {utc(2025, 3, 7, 1, 23, 44), true, "01:23:44"},
      {utc(2025, 3, 7, 16, 37, 58), true, "16:37:58"},
      {utc(2025, 3, 7, 19, 49, 8), false, "19:49"},
      {utc(2025, 3, 7, 7, 5, 10), true, "07:05:10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::RenderBigClock(c.t, zone("UTC"), 1000, 0, c.seconds), expectedFace(c.text, true))
        << c.text;
  }
}

TEST(BigClock, WidthsAndShape) {
  // 07:05:09 UTC is a multiple of 1500 ms: the colon shows, and 1000 ms later it is hidden.
  const auto t = utc(2025, 3, 7, 7, 5, 9);
  for (auto at : {t, t + 1000ms}) {
    for (bool seconds : {false, true}) {
      const std::string face = ui::RenderBigClock(at, zone("UTC"), 1000, 500, seconds);
      EXPECT_NE(face.back(), '\n');
      const auto rows = lines(face);
      ASSERT_EQ(rows.size(), 7u);
      for (const auto& r : rows) EXPECT_EQ(codePoints(r), seconds ? 70u : 44u) << "[" << r << "]";
    }
  }
  EXPECT_EQ(ui::RenderBigClock(t, zone("UTC"), 1000, 500, false), expectedFace("07:05", true));
  EXPECT_EQ(ui::RenderBigClock(t + 1000ms, zone("UTC"), 1000, 500, true),
            expectedFace("07:05:10", false));
}

TEST(BigClock, ColonPhase) {
  // 1741330800000 ms is a multiple of 1500.
  const system_clock::time_point base{std::chrono::milliseconds(1741330800000)};
  const auto* utcZone = zone("UTC");
  struct Case {
    std::chrono::milliseconds offset;
    int64_t on, off;
    bool shown;
  };
  const Case cases[] = {
      {0ms, 1000, 500, true},
      {999ms, 1000, 500, true},
      {1000ms, 1000, 500, false},
      {1499ms, 1000, 500, false},
      {1500ms, 1000, 500, true},
      // Periods of zero or less never divide; the colon just stays.
      {1000ms, 0, 0, true},
      {1000ms, -100, -500, true},
      {1000ms, 500, -500, true},
      {1000ms, INT64_MIN, INT64_MIN, true},
      // Huge values must not overflow the period.
      {1000ms, INT64_MAX, INT64_MAX, true},
      // Never shown when its share of the period is zero.
      {0ms, 0, 500, false},
  };
  for (const auto& c : cases) {
    const auto text = ui::RenderBigClock(base + c.offset, utcZone, c.on, c.off, false);
    EXPECT_EQ(text, expectedFace("07:00", c.shown))
        << c.offset.count() << " " << c.on << "/" << c.off;
  }
  // Before the epoch the phase still counts forward from it: -1 ms is 1499 into a period.
  const system_clock::time_point before{-1ms};
  EXPECT_EQ(ui::RenderBigClock(before, utcZone, 1000, 500, true), expectedFace("23:59:59", false));
}

TEST(BigClock, HoursInTheGivenZone) {
  const auto* ny = zone("America/New_York");
  // 05:00 UTC is midnight in New York in winter (UTC-5) and 01:00 in summer (UTC-4).
  EXPECT_EQ(ui::RenderBigClock(utc(2025, 1, 15, 5, 0, 0), ny, 1000, 0, false),
            expectedFace("00:00", true));
  EXPECT_EQ(ui::RenderBigClock(utc(2025, 1, 15, 4, 59, 0), ny, 1000, 0, false),
            expectedFace("23:59", true));
  EXPECT_EQ(ui::RenderBigClock(utc(2025, 7, 15, 5, 0, 0), ny, 1000, 0, false),
            expectedFace("01:00", true));
  // Without a zone the face reads UTC rather than failing.
  EXPECT_EQ(ui::RenderBigClock(utc(2025, 1, 15, 5, 0, 0), nullptr, 1000, 0, false),
            expectedFace("05:00", true));
}

TEST(BigClock, EndsOfTheClockRangeDoNotFail) {
  for (auto t : {system_clock::time_point::min(), system_clock::time_point::max()}) {
    const auto face = ui::RenderBigClock(t, zone("Asia/Tokyo"), 1000, 500, true);
    EXPECT_EQ(lines(face).size(), 7u);
  }
}

TEST(Theme, BuiltInStyles) {
  const ui::Theme builtIn;
  struct Case {
    const char* name;
    const style::Style& got;
    const char* colour;
    bool bold, underline, blink;
  };
  const Case cases[] = {
      {"Clock", builtIn.ClockStyle, "#00FF88", true, false, false},
      {"ClockAlarm", builtIn.ClockAlarmStyle, "#FF4444", true, false, false},
      {"AlarmEnabled", builtIn.AlarmEnabledStyle, "#00FF88", false, false, false},
      {"AlarmDisabled", builtIn.AlarmDisabledStyle, "#666666", false, false, false},
      {"AlarmSelected", builtIn.AlarmSelectedStyle, "#FFFF00", true, false, false},
      {"Status", builtIn.StatusStyle, "#888888", false, false, false},
      {"Help", builtIn.HelpStyle, "#555555", false, false, false},
      {"AlarmFiring", builtIn.AlarmFiringStyle, "#FF0000", true, false, true},
      {"FormLabel", builtIn.FormLabelStyle, "#AAAAAA", false, false, false},
      {"FormActive", builtIn.FormActiveStyle, "#00FF88", true, false, false},
      {"FormError", builtIn.FormErrorStyle, "#FF4444", false, false, false},
      {"Title", builtIn.TitleStyle, "#00FF88", true, true, false},
      {"Divider", builtIn.DividerStyle, "#333333", false, false, false},
      {"ColumnHeader", builtIn.ColumnHeaderStyle, "#555555", false, false, false},
  };
  for (const auto& c : cases) {
    style::Style want;
    want.foreground = c.colour;
    want.bold = c.bold;
    want.underline = c.underline;
    want.blink = c.blink;
    EXPECT_EQ(c.got, want) << c.name;
  }
}

}  // namespace
