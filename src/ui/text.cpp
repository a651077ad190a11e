#include "ui/text.hpp"

#include "base/text.hpp"

namespace ui {

using base::CodePoints;
using base::IsContinuation;

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = CodePoints(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view text, std::size_t width) {
  std::size_t n = CodePoints(text);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(text);
  return out;
}

std::string shortenBytes(std::string_view text, std::size_t maxBytes, std::size_t keepBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t cut = keepBytes < text.size() ? keepBytes : text.size();
  while (cut > 0 && IsContinuation(text[cut])) --cut;
  std::string out(text.substr(0, cut));
  out += '~';
  return out;
}

std::string_view lastBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t start = text.size() - n;
  while (start < text.size() && IsContinuation(text[start])) ++start;
  return text.substr(start);
}

void popLastChar(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  // Step back over continuation bytes, but never more than a UTF-8 sequence can hold.
  while (i > 0 && IsContinuation(text[i]) && text.size() - i < 4) --i;
  text.erase(i);
}

bool editText(std::string& text, std::string_view key, bool typing) {
  if (key == "backspace") {
    popLastChar(text);
  } else if (key == "ctrl+u") {
    text.clear();
  } else if (typing && isTypedKey(key)) {
    text += key;
  } else {
    return false;
  }
  return true;
}

}  // namespace ui
