#pragma once
// The one text toolkit: UTF-8, escape sequences, terminal cells, trimming and
// integers. Every layer that reads, measures or cleans text uses these, so that
// two places never disagree about where a character or a sequence ends.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// ---- UTF-8

// Whether c is a continuation byte (10xxxxxx), never the start of a character.
constexpr bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

struct Utf8Char {
  enum Status : uint8_t {
    Ok,         // cp holds the character, len its bytes
    Truncated,  // a well-formed start that the text ends inside; len is the rest of the text
    Invalid,    // not a character: len is 1, the offending byte alone
  };
  Status status = Invalid;
  uint8_t len = 1;
  char32_t cp = 0;
};

// The character at the start of a non-empty text, strictly: no overlong forms,
// no surrogates, nothing above U+10FFFF.
Utf8Char DecodeUtf8(std::string_view text);

// Whether the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// The number of code points (bytes that are not continuation bytes).
std::size_t CodePoints(std::string_view text);

// ---- Terminal cells

// C0 (below U+0020), DEL and C1 (U+0080..U+009F): characters that act rather than draw.
constexpr bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
}

// Cells the character takes: 2 for wide ones, 0 for combining marks, zero-width
// characters and controls, else 1.
int CellWidth(char32_t cp);

// The controls of the bidirectional algorithm (U+202A..U+202E, U+2066..U+2069):
// drawn as they are they would reorder the text around them.
constexpr bool IsBidiControl(char32_t cp) {
  return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Whether a character may go to the terminal as it is: not a control of either kind.
constexpr bool IsPrintable(char32_t cp) {
  return !IsControl(cp) && !IsBidiControl(cp);
}

struct Escape {
  std::size_t len = 0;  // bytes of the sequence, ESC included
  char csiFinal = 0;    // the final byte of a complete CSI ("m" for SGR); 0 otherwise
};

// The escape sequence at the start of text (text[0] is ESC). A CSI ends at its
// final byte, or just before the first byte that cannot belong to it. OSC, DCS,
// PM and APC strings end with BEL or ESC \. Any other ESC takes one byte after
// it. An unfinished sequence runs to the end of the text.
Escape ReadEscape(std::string_view text);

// Every control character (C0 including newline and tab, DEL, C1), every
// bidirectional control and every byte that is not part of a well-formed
// character becomes a visible U+FFFD, so that
// text from outside cannot move the cursor or change the terminal's state.
std::string Printable(std::string_view text);

// ---- Blanks

// Blank, tab, newline, carriage return, vertical tab, form feed.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text without the IsSpace characters at either end.
std::string_view Trim(std::string_view text);

// ---- Integers

enum class IntError : uint8_t {
  Syntax,  // not an optionally signed run of decimal digits
  Range,   // a number, but outside int64_t
};

// An optionally signed decimal integer and nothing else: no blanks, no "0x",
// no "5.0". A value beyond 64 bits is refused rather than wrapped.
[[nodiscard]] std::expected<int64_t, IntError> ParseInt(std::string_view text);

// The lenient reading stored values get: leading blanks and tabs, an optional
// sign, digits, and whatever follows ignored. Nullopt when no digits start it
// or the number does not fit.
[[nodiscard]] std::optional<int64_t> ParseLeadingInt(std::string_view text);

// The decimal digits of v.
constexpr std::size_t DecimalDigits(uint64_t v) {
  std::size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

// Room for the decimal form of any uint64_t.
constexpr std::size_t kMaxDecimalDigits = 20;

// Writes v in decimal at out (room for kMaxDecimalDigits) and returns the bytes written.
std::size_t WriteDecimal(uint64_t v, char* out);

// Appends v in decimal.
void AppendDecimal(std::string& out, uint64_t v);

}  // namespace base
