/*
 * Measures, pads, cuts and edits UTF-8 text for the screens. Padding and shortening count display
 * cells through the style helpers, while editing works on bytes and decoded characters. EditText
 * is the entry for keys: it handles the two editing keys first, then sends a paste through
 * joinLines and a single character directly to appendTyped, which filters both by the field's
 * kind.
 */
#include "ui/text.hpp"

#include <climits>

#include "base/text.hpp"
#include "style/style.hpp"

namespace ui {
namespace {

using base::IsContinuation;

int cellsOf(std::size_t n) {
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Appends the characters of `text` that a field of this kind takes.
void appendTyped(std::string& out, std::string_view text, Typing typing) {
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::DecodeUtf8(text.substr(i));
    const bool valid = c.status == base::Utf8Char::Ok;
    const bool takes = typing == Typing::Ascii ? valid && c.cp >= 0x20 && c.cp < 0x7F
                                               : valid && base::IsPrintable(c.cp);
    if (takes) out.append(text.substr(i, c.len));
    // A byte that does not decode is skipped alone, so a valid character right after it is still
    // found.
    i += valid ? c.len : 1;
  }
}

// A paste's text with its line breaks (CR LF, CR, LF) as single spaces.
std::string joinLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += ' ';
      // CR LF counts as one break: "a\r\nb" becomes "a b", with one space.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// A key that stands for one typed character: exactly one character long.
bool isOneChar(std::string_view key) {
  if (key.empty()) return false;
  const base::Utf8Char c = base::DecodeUtf8(key);
  return c.status == base::Utf8Char::Ok && c.len == key.size();
}

}  // namespace

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  const auto n = static_cast<std::size_t>(style::Width(text));
  // The sizes are unsigned, so the test also keeps width - n from wrapping when the text is wider.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view text, std::size_t width) {
  const auto n = static_cast<std::size_t>(style::Width(text));
  std::string out(n < width ? width - n : 0, ' ');
  out.append(text);
  return out;
}

std::string ShortenCells(std::string_view text, std::size_t maxCells, std::size_t keepCells) {
  if (static_cast<std::size_t>(style::Width(text)) <= maxCells) return std::string(text);
  std::string out(text.substr(0, style::PrefixBytes(text, cellsOf(keepCells))));
  // The mark comes on top of keepCells: with keepCells 9, the result can take 10 cells.
  out += '~';
  return out;
}

std::string_view LastCells(std::string_view text, std::size_t n) {
  return text.substr(style::SuffixStart(text, cellsOf(n)));
}

void PopLastChar(std::string& text) {
  if (text.empty()) return;
  // For "aé" (3 bytes) i starts at 2, a continuation byte, and steps to 1, the lead byte; erasing
  // from there leaves "a".
  std::size_t i = text.size() - 1;
  // Step back over continuation bytes, but never more than a UTF-8 sequence can hold.
  while (i > 0 && IsContinuation(text[i]) && text.size() - i < 4) --i;
  text.erase(i);
}

bool EditText(std::string& text, std::string_view key, Typing typing) {
  if (key == "backspace") {
    PopLastChar(text);
    return true;
  }
  if (key == "ctrl+u") {
    text.clear();
    return true;
  }
  if (typing == Typing::None) return false;
  // Text is only appended from here on, so a changed size means something was taken; named keys
  // such as "enter" add nothing.
  const std::size_t before = text.size();
  if (IsPaste(key)) {
    appendTyped(text, joinLines(key.substr(1, key.size() - 2)), typing);
  } else if (isOneChar(key)) {
    appendTyped(text, key, typing);
  }
  return text.size() != before;
}

}  // namespace ui
