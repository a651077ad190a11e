/*
 * Scans untrusted bytes as UTF-8, measures code points in terminal cells, steps over escape
 * sequences and converts decimal integers. DecodeUtf8 is the base: IsValidUtf8 and Printable call
 * it at each non-ASCII position and move on by the length it returns. The functions keep no state,
 * and the views they return point into the caller's text.
 */
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace base {
namespace {

constexpr char kEsc = '\x1b';

// kWidthBlockOf and kWidthBlocks: the widths of every code point, two bits each,
// 256 code points to a block; kWidthBeyond for values past the last.
#include "cell_widths.inc"

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

// The text must not be empty, since its first byte is read unchecked. The lead byte fixes the
// length and the payload bits, then each continuation byte adds six more: E2 82 AC goes 0x2, 0x82,
// 0x20AC.
Utf8Char DecodeUtf8(std::string_view text) {
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return {Utf8Char::Ok, 1, c};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;  // overlong below U+0800
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;  // overlong below U+10000
    if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Reached only when the bytes so far are a valid beginning, so more input could still complete
    // the character; the length then covers all that is left.
    if (k >= text.size()) return {Utf8Char::Truncated, static_cast<uint8_t>(text.size()), 0};
    const auto b = static_cast<unsigned char>(text[k]);
    if (k == 1 ? (b < lo || b > hi) : !IsContinuation(text[k])) return {};
    cp = cp << 6 | (b & 0x3f);
  }
  return {Utf8Char::Ok, static_cast<uint8_t>(len), cp};
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char ch = DecodeUtf8(text.substr(i));
    if (ch.status != Utf8Char::Ok) return false;
    i += ch.len;
  }
  return true;
}

std::size_t CodePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

int CellWidth(char32_t cp) {
  if (IsControl(cp)) return 0;
  if (cp > 0x10ffff) return kWidthBeyond;
  // Four widths share a byte, lowest bits first. For U+4E2D the block comes from entry 0x4E, the
  // byte is 0x2D >> 2 = 11, and the shift is 2 * 1 = 2.
  const unsigned char byte = kWidthBlocks[kWidthBlockOf[cp >> 8]][(cp & 0xff) >> 2];
  return (byte >> (2 * (cp & 3))) & 3;
}

// Expects the escape character at text[0] and does not check it. Gives the length to skip and the
// final byte of a complete "[" sequence, else 0: ESC "[31m" gives 5 and 'm'.
Escape ReadEscape(std::string_view text) {
  if (text.size() < 2) return {text.size(), 0};
  const char kind = text[1];
  if (kind == '[') {
    std::size_t i = 2;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c <= 0x3f) continue;  // parameters and intermediates
      if (c >= 0x40 && c <= 0x7e) return {i + 1, static_cast<char>(c)};
      break;  // broken off: what follows is text again
    }
    return {i, 0};
  }
  if (kind == ']' || kind == 'P' || kind == '^' || kind == '_') {
    for (std::size_t i = 2; i < text.size(); ++i) {
      if (text[i] == '\a') return {i + 1, 0};
      if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return {i + 2, 0};
    }
    // Without a terminator the string runs to the end, so the whole rest is skipped.
    return {text.size(), 0};
  }
  return {2, 0};
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Utf8Char ch = DecodeUtf8(text.substr(i));
    if (ch.status != Utf8Char::Ok) {
      out.append(kReplacement);
      // Advancing a single byte lets decoding resume at the next one, so a valid character after a
      // bad byte survives.
      ++i;
      continue;
    }
    if (!IsPrintable(ch.cp)) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::expected<int64_t, IntError> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(IntError::Syntax);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(IntError::Syntax);
  }
  // The magnitude is read unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // All characters are digits by now, so a failure here means the value is too large. A negative
  // number may reach one past kMax, the magnitude of the lowest int64_t.
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > kMax + (negative ? 1 : 0)) {
    return std::unexpected(IntError::Range);
  }
  // Unsigned subtraction wraps, which avoids signed overflow for the lowest value.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Text after the digits is ignored, so " 42abc" gives 42; no digits or a value out of range gives
// nullopt.
std::optional<int64_t> ParseLeadingInt(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::size_t end = 0;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  const std::size_t digitsAt = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digitsAt) return std::nullopt;
  auto value = ParseInt(text.substr(0, end));
  if (!value) return std::nullopt;
  return *value;
}

// The buffer needs room for kMaxDecimalDigits characters; no terminating NUL is written.
std::size_t WriteDecimal(uint64_t v, char* out) {
  const auto [end, ec] = std::to_chars(out, out + kMaxDecimalDigits, v);
  return ec == std::errc() ? static_cast<std::size_t>(end - out) : 0;
}

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[kMaxDecimalDigits];
  out.append(buf, WriteDecimal(v, buf));
}

}  // namespace base
