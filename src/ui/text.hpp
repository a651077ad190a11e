#pragma once
// Small text helpers for the screens and their fields. Lengths are in bytes or
// code points as named; no helper ever cuts a UTF-8 character in two. Decoding,
// measuring and trimming live in base/text.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace ui {

// Key names of one byte are typed characters; anything outside printable ASCII is
// not something the user meant to type into a field.
inline bool isTypedKey(std::string_view key) {
  return key.size() == 1 && key[0] >= 0x20 && key[0] < 0x7F;
}

// The editing keys of a form field: "backspace" removes the last character,
// "ctrl+u" empties the text, and a typed key is appended when `typing` allows it.
// True when the key was one of these (the text may have been empty already).
bool editText(std::string& text, std::string_view key, bool typing = true);

// Pads on the right with spaces to `width` code points ("%-*s"); longer text is kept whole.
std::string padRight(std::string_view text, std::size_t width);

// Pads on the left with spaces to `width` code points ("%*s").
std::string padLeft(std::string_view text, std::size_t width);

// The text itself when it has at most maxBytes bytes; otherwise its first
// keepBytes bytes (cut back to a character boundary) followed by "~".
std::string shortenBytes(std::string_view text, std::size_t maxBytes, std::size_t keepBytes);

// At most the last n bytes of the text, starting on a character boundary.
std::string_view lastBytes(std::string_view text, std::size_t n);

// Removes the last UTF-8 character (all its bytes), if any.
void popLastChar(std::string& text);

}  // namespace ui
