#pragma once
// Text styles for the terminal: a foreground colour and a few attributes,
// rendered as SGR codes reduced to the terminal's colour profile, and the
// measuring and placing of styled text in display cells.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace style {

enum class Profile { NoColor, Ansi16, Ansi256, TrueColor };

// Detected from the environment on first use (NO_COLOR, TERM, COLORTERM).
Profile CurrentProfile();
// Overrides the detected profile (tests, benchmarks).
void SetProfile(Profile profile);

struct Style {
  std::optional<std::string> foreground;  // "#RRGGBB"; any other text renders without colour
  bool bold = false;
  bool underline = false;
  bool blink = false;

  Style Foreground(std::string hex) const {
    Style s = *this;
    s.foreground = std::move(hex);
    return s;
  }
  Style Bold(bool on = true) const {
    Style s = *this;
    s.bold = on;
    return s;
  }
  Style Underline(bool on = true) const {
    Style s = *this;
    s.underline = on;
    return s;
  }
  Style Blink(bool on = true) const {
    Style s = *this;
    s.blink = on;
    return s;
  }

  // Wraps each line in SGR codes (reset at the end of every line); a multi-line
  // text is first padded on the right to its widest line.
  std::string Render(std::string_view text) const;

  bool operator==(const Style&) const = default;
};

// Display width in terminal cells: wide characters 2, combining marks 0,
// escape sequences 0 (as base::ReadEscape reads them), controls 0, a byte
// that is not UTF-8 1. For a multi-line text, the widest line.
int Width(std::string_view text);

// Centres every line in `width` cells (left side gets the smaller half) when
// the widest line is narrower than `width`; otherwise returns the text unchanged.
std::string PlaceHorizontal(int width, std::string_view text);

// PlaceHorizontal, then pads with blank rows to `height` (the smaller half
// above); a text with at least `height` rows is not cut.
std::string Place(int width, int height, std::string_view text);
// Place for a text whose lines are measured already: widths[i] cells for line i.
std::string PlaceMeasured(int width, int height, std::string_view text,
                          std::span<const int> widths);

// Bytes of the longest start of a text without escape sequences that takes at
// most `cells` cells; never inside a character.
std::size_t PrefixBytes(std::string_view text, int cells);

// Where the longest end of a text without escape sequences that takes at most
// `cells` cells begins; never inside a character.
std::size_t SuffixStart(std::string_view text, int cells);

// A line (no "\n") at most `width` cells wide: a wider one is cut at the right edge
// and ends in "…", unless only blanks were cut. Escape sequences are kept, and
// the attributes are reset after a cut.
std::string FitLine(std::string_view line, int width);

// FitLine on every line of a text wider than `width`; a text that fits is returned as it is.
std::string FitWidth(std::string_view text, int width);

}  // namespace style
