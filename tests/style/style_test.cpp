#include "style/style.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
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

// Every attribute alone and together, with and without a colour, in every profile: the
// attributes survive every profile, the colour takes the profile's form or goes.
TEST(StyleRender, EachAttributeInEachProfile) {
  const Style steel = Style{}.Foreground("#5F87AF");  // exactly cube entry 67
  struct Case {
    Style style;
    std::string trueColor, ansi256, ansi16, noColor;  // the SGR parameters, "" for none
  };
  const Case cases[] = {
      {Style{}.Bold(), "1", "1", "1", "1"},
      {Style{}.Underline(), "4", "4", "4", "4"},
      {Style{}.Blink(), "5", "5", "5", "5"},
      {Style{}.Bold().Underline().Blink(), "1;4;5", "1;4;5", "1;4;5", "1;4;5"},
      {steel, "38;2;95;135;175", "38;5;67", "90", ""},
      {steel.Bold(), "1;38;2;95;135;175", "1;38;5;67", "1;90", "1"},
      {steel.Underline().Blink(), "4;5;38;2;95;135;175", "4;5;38;5;67", "4;5;90", "4;5"},
      {steel.Bold().Underline().Blink(), "1;4;5;38;2;95;135;175", "1;4;5;38;5;67", "1;4;5;90",
       "1;4;5"},
      {Style{}.Bold().Bold(false), "", "", "", ""},  // an attribute switched off again
  };
  auto rendered = [](const std::string& params) {
    return params.empty() ? std::string("ab") : "\x1b[" + params + "mab\x1b[0m";
  };
  for (const auto& c : cases) {
    const std::pair<Profile, const std::string*> wants[] = {{Profile::TrueColor, &c.trueColor},
                                                            {Profile::Ansi256, &c.ansi256},
                                                            {Profile::Ansi16, &c.ansi16},
                                                            {Profile::NoColor, &c.noColor}};
    for (const auto& [profile, want] : wants) {
      ProfileGuard guard(profile);
      EXPECT_EQ(c.style.Render("ab"), rendered(*want))
          << c.trueColor << " in profile " << static_cast<int>(profile);
    }
  }
}

// A colour is reduced to the nearest of the 256-colour cube and grey ramp, and to the nearest
// of the 16 xterm colours; the expected entries are worked out from those palettes.
TEST(StyleRender, ColourReduction) {
  struct Case {
    const char* hex;
    int ansi256;
    int ansi16;  // the SGR code: 30..37 or 90..97
  };
  const Case cases[] = {
      {"#000000", 16, 30},   // cube corner, black
      {"#FFFFFF", 231, 97},  // cube corner, bright white
      {"#080808", 232, 30},  // first grey of the ramp, nearer than the cube's black
      {"#EEEEEE", 255, 37},  // last grey; xterm's white (229) is nearer than bright white
      {"#5F5F5F", 59, 90},   // a grey the cube has exactly beats the ramp's 98
      {"#767676", 243, 90},  // a grey only the ramp has
      {"#808080", 244, 90},
      {"#CD0000", 160, 31},  // xterm's red exactly; in the cube, 205 rounds to 215
      {"#0000EE", 21, 34},   // xterm's blue; 238 rounds up to 255
      {"#5C5CFF", 63, 94},   // xterm's bright blue
      {"#FF8700", 208, 33},  // orange: the cube has it, 16 colours make it yellow
      {"#5f87af", 67, 90},   // lower-case digits read the same
  };
  for (const auto& c : cases) {
    const Style s = Style{}.Foreground(c.hex);
    {
      ProfileGuard guard(Profile::Ansi256);
      EXPECT_EQ(s.Render("x"), "\x1b[38;5;" + std::to_string(c.ansi256) + "mx\x1b[0m") << c.hex;
    }
    {
      ProfileGuard guard(Profile::Ansi16);
      EXPECT_EQ(s.Render("x"), "\x1b[" + std::to_string(c.ansi16) + "mx\x1b[0m") << c.hex;
    }
    {
      ProfileGuard guard(Profile::NoColor);
      EXPECT_EQ(s.Render("x"), "x") << c.hex;
    }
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
      {"\xf0\x9f\x98\x80!", 3},         // an emoji is wide
      {"a\xcc\x81\xcc\x82", 1},         // two combining marks on one letter
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},  // a hyperlink: OSC ended by ST
      {"\x1b[1m日\x1b[0m\nabc", 3},                     // the widest line, escapes and all
      {"\x1b[?25l", 0},                                 // a private-mode CSI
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

TEST(StylePlace, WideCharactersAndEscapesInArea) {
  struct Case {
    int width, height;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {6, 3, "日本", "      \n 日本 \n      "},
      {6, 1, "日\nabcd", "  日  \n abcd "},  // each line centred; the height does not cut
      {5, 2, "\x1b[1mab\x1b[0m", " \x1b[1mab\x1b[0m  \n     "},  // the one blank row goes below
      {3, 3, "日本", "    \n日本\n    "},  // wider than the area: blank rows as wide as it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Place(c.width, c.height, c.text), c.want) << c.text;
    // Given the line widths, the same answer without measuring.
    std::vector<int> widths;
    std::string_view rest = c.text;
    for (;;) {
      const auto nl = rest.find('\n');
      widths.push_back(Width(rest.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    EXPECT_EQ(PlaceMeasured(c.width, c.height, c.text, widths), c.want) << c.text;
  }
}

// Cutting never splits a character (a wide one, or a letter from its combining mark).
TEST(StyleCut, PrefixAndSuffixByCells) {
  struct Case {
    std::string text;
    int cells;
    std::size_t prefix;  // bytes of the start that fits
    std::size_t suffix;  // where the end that fits begins
  };
  const Case cases[] = {
      {"abc", 2, 2, 1},
      {"abc", 0, 0, 3},
      {"abc", 5, 3, 0},
      {"日本", 3, 3, 3},  // one wide character fits, not one and a half
      {"日本", 1, 0, 6},
      {"ab日", 3, 2, 1},
      {"日ab", 3, 4, 3},
      {"e\xcc\x81x", 1, 3, 3},  // the mark stays with its letter, both ways
      {"\xff"
       "ab",
       2, 2, 1},  // an invalid byte is one cell
      {"x\xcc\x81", 1, 3, 0},
      {"\x01"
       "ab",
       5, 3, 0},  // all of it fits: nothing dropped, a control included
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixBytes(c.text, c.cells), c.prefix) << c.text << " " << c.cells;
    EXPECT_EQ(SuffixStart(c.text, c.cells), c.suffix) << c.text << " " << c.cells;
  }
}

TEST(StyleCut, FitLine) {
  struct Case {
    std::string line;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},  // fits: unchanged
      {"abcdef", 4, "abc…"},
      {"ab    ", 3, "ab "},  // only blanks cut: no ellipsis
      {"日本語", 5, "日本…"},
      {"日本語", 4, "日…"},  // the ellipsis never goes in half a wide character
      {"\x1b[1mabcdef\x1b[0m", 4, "\x1b[1mabc…\x1b[0m"},  // attributes reset after the cut
      {"abcd", 0, ""},
      {"abcd", 1, "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitLine(c.line, c.width), c.want) << c.line << " in " << c.width;
    EXPECT_LE(Width(FitLine(c.line, c.width)), c.width) << c.line;
  }
  EXPECT_EQ(FitWidth("abcdef\nab\n日本語", 4), "abc…\nab\n日…");
  EXPECT_EQ(FitWidth("ab\ncd", 2), "ab\ncd");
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
