#include "ui/text.hpp"

namespace ui {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += isContinuation(c) ? 0 : 1;
  return n;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = codePoints(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view text, std::size_t width) {
  std::size_t n = codePoints(text);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(text);
  return out;
}

std::string shortenBytes(std::string_view text, std::size_t maxBytes, std::size_t keepBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t cut = keepBytes < text.size() ? keepBytes : text.size();
  while (cut > 0 && isContinuation(text[cut])) --cut;
  std::string out(text.substr(0, cut));
  out += '~';
  return out;
}

std::string_view lastBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t start = text.size() - n;
  while (start < text.size() && isContinuation(text[start])) ++start;
  return text.substr(start);
}

void popLastChar(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  // Step back over continuation bytes, but never more than a UTF-8 sequence can hold.
  while (i > 0 && isContinuation(text[i]) && text.size() - i < 4) --i;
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

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace ui
