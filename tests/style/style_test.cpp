#include "style/style.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace style {
namespace {

const Style kClock = Style{}.Foreground("#00FF88").Bold();

struct ProfileGuard {
  explicit ProfileGuard(Profile p) : saved(CurrentProfile()) { SetProfile(p); }
  ~ProfileGuard() { SetProfile(saved); }
  Profile saved;
};

TEST(StyleRender, PerProfile) {
  struct Case {
    Profile profile;
    Style style;
    std::string want;
  };
  const Case cases[] = {
      {Profile::TrueColor, kClock, "\x1b[1;38;2;0;255;136mab\x1b[0m"},
      {Profile::Ansi256, kClock, "\x1b[1;38;5;48mab\x1b[0m"},
      {Profile::Ansi16, kClock, "\x1b[1;36mab\x1b[0m"},
      {Profile::NoColor, kClock, "\x1b[1mab\x1b[0m"},
      {Profile::NoColor, Style{}.Foreground("#00FF88"), "ab"},
      {Profile::Ansi256, Style{}.Foreground("#888888"), "\x1b[38;5;102mab\x1b[0m"},
      {Profile::Ansi256, Style{}.Foreground("#FF0000"), "\x1b[38;5;196mab\x1b[0m"},
      {Profile::Ansi16, Style{}.Foreground("#ff4444"), "\x1b[91mab\x1b[0m"},
      {Profile::Ansi16, Style{}.Foreground("#555555"), "\x1b[90mab\x1b[0m"},
      {Profile::TrueColor, Style{}.Underline().Blink(), "\x1b[4;5mab\x1b[0m"},
      {Profile::TrueColor, Style{}, "ab"},
      // Not "#" and six hex digits: no colour, the attributes stay.
      {Profile::TrueColor, Style{}.Foreground("00FF88"), "ab"},
      {Profile::TrueColor, Style{}.Foreground("#00FF8"), "ab"},
      {Profile::TrueColor, Style{}.Foreground("#00FF8G").Bold(), "\x1b[1mab\x1b[0m"},
      {Profile::TrueColor, Style{}.Foreground("#00FF880"), "ab"},
      {Profile::TrueColor, Style{}.Foreground(""), "ab"},
  };
  for (const auto& c : cases) {
    ProfileGuard guard(c.profile);
    EXPECT_EQ(c.style.Render("ab"), c.want) << static_cast<int>(c.profile);
  }
}

TEST(StyleRender, MultiLinePaddedAndResetPerLine) {
  ProfileGuard guard(Profile::TrueColor);
  const Style bold = Style{}.Bold();
  EXPECT_EQ(bold.Render("abc\na\n\nxy"),
            "\x1b[1mabc\x1b[0m\n\x1b[1ma  \x1b[0m\n\x1b[1m   \x1b[0m\n\x1b[1mxy \x1b[0m");
  // Padding counts display cells: a wide character is two.
  EXPECT_EQ(Style{}.Render("日\nabc"), "日 \nabc");
  EXPECT_EQ(bold.Render(""), "");
}

TEST(StyleProfile, DetectedFromEnvironment) {
  // Detection runs once per process, so each environment gets a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* noColor;
    const char* term;
    const char* colorterm;
    Profile want;
  };
  const Case cases[] = {
      {"1", "xterm-256color", "truecolor", Profile::NoColor},
      {"", "xterm-256color", nullptr, Profile::Ansi256},
      {nullptr, "dumb", "truecolor", Profile::NoColor},
      {nullptr, "xterm", "truecolor", Profile::TrueColor},
      {nullptr, "xterm", "24bit", Profile::TrueColor},
      {nullptr, "screen-256color", "yes", Profile::Ansi256},
      {nullptr, "xterm", nullptr, Profile::Ansi16},
      {nullptr, nullptr, nullptr, Profile::Ansi16},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    EXPECT_EXIT(
        {
          set("NO_COLOR", c.noColor);
          set("TERM", c.term);
          set("COLORTERM", c.colorterm);
          std::_Exit(static_cast<int>(CurrentProfile()));
        },
        ::testing::ExitedWithCode(static_cast<int>(c.want)), "")
        << (c.term ? c.term : "(no TERM)");
  }
}

TEST(StyleWidth, Table) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"héllo", 5},
      {"e\xcc\x81", 1},  // e + combining acute
      {"日本", 4},
      {"\x1b[1;38;2;0;255;136mab\x1b[0m", 2},
      {"\x1b]0;title\a"
       "x",
       1},
      {"\x1bPabc\x1b\\", 0},  // a DCS string, like every string sequence, takes no cell
      {"ab\ncdef\n", 4},
      {"██  ██", 6},
      {"▸ ● ○ ─", 7},
      {"\xff"
       "a",
       2},  // an invalid byte is shown as one replacement character
      {"a\tb", 2},
      {"\xe2\x94", 2},  // a broken box-drawing character: two bad bytes
      {"\xe2\x94"
       "a",
       3},
      {"\xe2\x80\x8b", 0},              // zero-width space, beside the fast-measured ones
      {"\xef\xbf\xbd\xef\xbc\xa1", 3},  // U+FFFD, then fullwidth A
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.want) << c.text;
}

// Long plain runs are measured several bytes at a time: anything else, wherever
// it falls in the run, must still be seen.
TEST(StyleWidth, OddOneOutAnywhereInAPlainRun) {
  struct Case {
    std::string piece;
    int width;
  };
  const Case pieces[] = {{"\x01", 0},     {"\x1f", 0}, {"\x7f", 0}, {"\x1b[1;38;2;1;2;3m", 0},
                         {"\xc3\xa9", 1}, {"日", 2},   {"\xff", 1}, {"─", 1},
                         {"~", 1}};
  const std::string run = "The quick brown fox jumps";  // 25 cells
  for (const auto& p : pieces) {
    for (size_t at = 0; at <= run.size(); ++at) {
      const std::string text = run.substr(0, at) + p.piece + run.substr(at);
      EXPECT_EQ(Width(text), 25 + p.width) << ::testing::PrintToString(text);
    }
  }
}

// The characters measured without utf8proc's tables must still agree with it.
TEST(StyleWidth, CommonCharactersAgreeWithUtf8proc) {
  std::vector<utf8proc_int32_t> cps = {0x25b8, 0x25cf, 0x25cb, 0xfffd, 0x24ff, 0x25a0, 0x25b9};
  for (utf8proc_int32_t cp = 0x2500; cp <= 0x259f; ++cp) cps.push_back(cp);
  for (const utf8proc_int32_t cp : cps) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    const std::string text(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    EXPECT_EQ(Width(text), utf8proc_charwidth(cp)) << std::hex << cp;
  }
}

TEST(StylePlace, HorizontalCentring) {
  struct Case {
    int width;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {10, "ab", "    ab    "},
      {9, "ab", "   ab    "},  // odd remainder: the left side gets the smaller half
      {10, "abc\na", "   abc    \n    a     "},
      {4, "日", " 日 "},
      {5, "\x1b[1mab\x1b[0m", " \x1b[1mab\x1b[0m  "},
      {3, "abc", "abc"},    // as wide as the area: unchanged
      {3, "abcd", "abcd"},  // wider: unchanged
      {3, "a\nabcd", "a\nabcd"},
      {0, "", ""},
      {2, "", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaceHorizontal(c.width, c.text), c.want) << c.text;
}

TEST(StylePlace, InArea) {
  EXPECT_EQ(Place(4, 4, "ab"), "    \n ab \n    \n    ");  // 3 blank rows: 1 above, 2 below
  EXPECT_EQ(Place(4, 5, "ab"), "    \n    \n ab \n    \n    ");
  EXPECT_EQ(Place(3, 2, "a\nb\nc"), " a \n b \n c ");  // more rows than the height: not cut
  EXPECT_EQ(Place(2, 3, "abcd"), "    \nabcd\n    ");  // wider: blank rows as wide as the text
  EXPECT_EQ(Place(3, 1, "x"), " x ");
}

}  // namespace
}  // namespace style
