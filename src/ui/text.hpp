#pragma once
// Small text helpers for the screens and their fields. Widths are display cells
// (a CJK character or an emoji takes two); no helper ever cuts a UTF-8 character
// in two. Decoding, measuring and trimming live in base/text.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace ui {

// What a field takes from typing and pasting.
enum class Typing {
  None,   // nothing (a boolean field)
  Ascii,  // printable ASCII only (numbers, colours, the time)
  Any,    // every printable character, in any script
};

// Whether a key is a bracketed paste, "[" + text + "]" (a typed "[" is one byte).
inline bool IsPaste(std::string_view key) {
  return key.size() >= 2 && key.front() == '[' && key.back() == ']';
}

// The editing keys of a form field: "backspace" removes the last character,
// "ctrl+u" empties the text, a typed character is appended when `typing` takes
// it, and a paste is appended as if its characters were typed one by one, its
// line breaks as spaces. True when the key was one of these (the text may have
// been empty already); a paste of nothing the field takes is not.
bool EditText(std::string& text, std::string_view key, Typing typing = Typing::Any);

// Pads on the right with spaces to `width` cells ("%-*s"); wider text is kept whole.
std::string PadRight(std::string_view text, std::size_t width);

// Pads on the left with spaces to `width` cells ("%*s").
std::string PadLeft(std::string_view text, std::size_t width);

// The text itself when it takes at most maxCells; otherwise as much of its
// start as takes keepCells, followed by "~".
std::string ShortenCells(std::string_view text, std::size_t maxCells, std::size_t keepCells);

// The longest end of the text that takes at most n cells.
std::string_view LastCells(std::string_view text, std::size_t n);

// Removes the last UTF-8 character (all its bytes), if any.
void PopLastChar(std::string& text);

}  // namespace ui
