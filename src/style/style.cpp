#include "style/style.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace style {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::atomic<int> g_profile{-1};

Profile detect() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  const std::string_view term = env("TERM");
  if (!env("NO_COLOR").empty() || term == "dumb") return Profile::NoColor;
  const std::string_view colorterm = env("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::TrueColor;
  if (term.find("256color") != std::string_view::npos) return Profile::Ansi256;
  return Profile::Ansi16;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Rgb {
  int r, g, b;
};

bool parseHex(std::string_view s, Rgb& out) {
  if (s.size() != 7 || s[0] != '#') return false;
  int v[6];
  for (std::size_t i = 0; i < 6; ++i) {
    v[i] = hexDigit(s[i + 1]);
    if (v[i] < 0) return false;
  }
  out = {v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
  return true;
}

int dist2(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The 6x6x6 cube (16..231) or the grey ramp (232..255), whichever is closer.
int nearest256(Rgb c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto nearestLevel = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  const int ri = nearestLevel(c.r), gi = nearestLevel(c.g), bi = nearestLevel(c.b);
  const Rgb cube{kLevels[ri], kLevels[gi], kLevels[bi]};
  const int cubeIndex = 16 + 36 * ri + 6 * gi + bi;

  const int avg = (c.r + c.g + c.b) / 3;
  int grey = (avg - 8 + 5) / 10;  // ramp levels are 8, 18, ..., 238
  if (grey < 0) grey = 0;
  if (grey > 23) grey = 23;
  const int gv = 8 + 10 * grey;
  const Rgb greyRgb{gv, gv, gv};
  return dist2(c, greyRgb) < dist2(c, cube) ? 232 + grey : cubeIndex;
}

// The usual xterm values of the 16 ANSI colours.
int nearest16(Rgb c) {
  static constexpr std::array<Rgb, 16> kPalette = {{
      {0, 0, 0},
      {205, 0, 0},
      {0, 205, 0},
      {205, 205, 0},
      {0, 0, 238},
      {205, 0, 205},
      {0, 205, 205},
      {229, 229, 229},
      {127, 127, 127},
      {255, 0, 0},
      {0, 255, 0},
      {255, 255, 0},
      {92, 92, 255},
      {255, 0, 255},
      {0, 255, 255},
      {255, 255, 255},
  }};
  std::size_t best = 0;
  for (std::size_t i = 1; i < kPalette.size(); ++i) {
    if (dist2(c, kPalette[i]) < dist2(c, kPalette[best])) best = i;
  }
  return static_cast<int>(best);
}

// A short SGR sequence built without touching the heap.
class Sgr {
 public:
  void Code(std::string_view code) {
    Separator();
    append(code);
  }
  void Number(int v) {
    char buf[base::kMaxDecimalDigits];
    append({buf, base::WriteDecimal(static_cast<uint64_t>(v), buf)});
  }
  void Separator() {
    if (len_ > 2) put(';');
  }
  void Finish() {
    if (len_ > 2) {
      put('m');
    } else {
      len_ = 0;  // no attribute at all: no sequence
    }
  }
  std::string_view View() const { return {data_, len_}; }

 private:
  void append(std::string_view s) {
    for (char c : s) put(c);
  }
  void put(char c) {
    if (len_ < sizeof data_) data_[len_++] = c;
  }
  char data_[48] = {'\x1b', '['};
  size_t len_ = 2;
};

// The SGR sequence that switches the style on; empty when the style changes nothing.
Sgr sgrPrefix(const Style& s) {
  Sgr sgr;
  if (s.bold) sgr.Code("1");
  if (s.underline) sgr.Code("4");
  if (s.blink) sgr.Code("5");
  Rgb rgb{};
  if (s.foreground && parseHex(*s.foreground, rgb)) {
    switch (CurrentProfile()) {
      case Profile::NoColor:
        break;
      case Profile::TrueColor:
        sgr.Code("38;2;");
        sgr.Number(rgb.r);
        sgr.Code("");
        sgr.Number(rgb.g);
        sgr.Code("");
        sgr.Number(rgb.b);
        break;
      case Profile::Ansi256:
        sgr.Code("38;5;");
        sgr.Number(nearest256(rgb));
        break;
      case Profile::Ansi16: {
        const int i = nearest16(rgb);
        sgr.Separator();
        sgr.Number(i < 8 ? 30 + i : 90 + i - 8);
        break;
      }
    }
  }
  sgr.Finish();
  return sgr;
}

// Whether the three bytes at p are one of the characters screens draw most,
// all one cell wide, known without a table lookup.
bool commonNarrow3(const unsigned char* p) {
  if (p[0] == 0xe2) {
    if ((p[2] & 0xc0) != 0x80) return false;
    switch (p[1]) {
      case 0x94:
      case 0x95:
        return true;  // U+2500..U+257F box drawing
      case 0x96:
        return p[2] <= 0x9f || p[2] == 0xb8;  // U+2580..U+259F block elements, U+25B8
      case 0x97:
        return p[2] == 0x8b || p[2] == 0x8f;  // U+25CB, U+25CF
      default:
        return false;
    }
  }
  return p[0] == 0xef && p[1] == 0xbf && p[2] == 0xbd;  // U+FFFD
}

// Whether the eight bytes at p are all printable ASCII (0x20..0x7e), tested at
// once: padding and plain text make up most of a screen.
bool printable8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80;
  if (x & kHigh) return false;  // a byte from 0x80
  // With every byte below 0x80: a byte below 0x20 borrows into its high bit,
  // and only 0x7f carries into it when one is added.
  return ((((x - kOnes * 0x20) & ~x) | (x + kOnes)) & kHigh) == 0;
}

// Width of one line (no "\n" inside).
int lineWidth(std::string_view line) {
  int width = 0;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7f) {
      const size_t start = i;
      while (i + 8 <= n && printable8(line.data() + i)) i += 8;
      while (i < n && static_cast<unsigned char>(line[i]) >= 0x20 &&
             static_cast<unsigned char>(line[i]) < 0x7f) {
        ++i;
      }
      width += static_cast<int>(i - start);
    } else if (c == 0x1b) {
      i += base::ReadEscape(line.substr(i)).len;
    } else if (c < 0x80) {
      ++i;  // other control characters take no cell
    } else {
      const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
      if (i + 3 <= n && commonNarrow3(bytes + i)) {
        // They come in runs, mostly of one character: rules, the clock face.
        do {
          ++width;
          i += 3;
        } while (i + 3 <= n &&
                 (std::memcmp(bytes + i, bytes + i - 3, 3) == 0 || commonNarrow3(bytes + i)));
        continue;
      }
      const base::Utf8Char ch = base::DecodeUtf8(line.substr(i));
      if (ch.status != base::Utf8Char::Ok) {
        ++width;  // an invalid byte is shown as one replacement character
        ++i;
      } else {
        width += base::CellWidth(ch.cp);
        i += ch.len;
      }
    }
  }
  return width;
}

// Calls fn(line) for every "\n"-separated line.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Line widths, kept on the stack for the usual few lines.
class Widths {
 public:
  explicit Widths(std::string_view text) {
    forEachLine(text, [&](std::string_view line) {
      const int w = lineWidth(line);
      if (count_ < kInline) {
        inline_[count_] = w;
      } else {
        if (more_.empty()) more_.assign(inline_, inline_ + kInline);
        more_.push_back(w);
      }
      ++count_;
      if (w > max_) max_ = w;
    });
  }
  int operator[](size_t i) const { return more_.empty() ? inline_[i] : more_[i]; }
  std::span<const int> Span() const {
    return more_.empty() ? std::span<const int>(inline_, count_) : std::span<const int>(more_);
  }
  int Max() const { return max_; }
  size_t Count() const { return count_; }

 private:
  static constexpr size_t kInline = 64;
  int inline_[kInline];
  std::vector<int> more_;
  size_t count_ = 0;
  int max_ = 0;
};

}  // namespace

Profile CurrentProfile() {
  int p = g_profile.load(std::memory_order_acquire);
  if (p < 0) {
    int expected = -1;
    const int detected = static_cast<int>(detect());
    if (g_profile.compare_exchange_strong(expected, detected)) return Profile(detected);
    p = expected;
  }
  return static_cast<Profile>(p);
}

void SetProfile(Profile profile) {
  g_profile.store(static_cast<int>(profile), std::memory_order_release);
}

std::string Style::Render(std::string_view text) const {
  const Sgr sgr = sgrPrefix(*this);
  const std::string_view prefix = sgr.View();
  const Widths widths(text);
  std::string out;
  out.reserve(text.size() + widths.Count() * (prefix.size() + kReset.size() + 1) +
              static_cast<size_t>(widths.Max()));
  size_t i = 0;
  bool first = true;
  forEachLine(text, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    const int pad = widths.Max() - widths[i++];
    if (line.empty() && pad == 0) return;
    out.append(prefix);
    out.append(line);
    out.append(static_cast<size_t>(pad), ' ');
    if (!prefix.empty()) out.append(kReset);
  });
  return out;
}

int Width(std::string_view text) {
  int widest = 0;
  forEachLine(text, [&](std::string_view line) {
    const int w = lineWidth(line);
    if (w > widest) widest = w;
  });
  return widest;
}

namespace {

// PlaceHorizontal with the text's line widths already measured.
std::string placeHorizontal(int width, std::string_view text, std::span<const int> widths,
                            int widest) {
  if (widest >= width) return std::string(text);
  std::string out;
  out.reserve(text.size() + widths.size() * static_cast<size_t>(width + 1));
  size_t i = 0;
  bool first = true;
  forEachLine(text, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    const int space = width - widths[i++];
    const int left = space / 2;
    out.append(static_cast<size_t>(left), ' ');
    out.append(line);
    out.append(static_cast<size_t>(space - left), ' ');
  });
  return out;
}

// Centring keeps the rows and leaves every one max(width, widest) cells wide,
// so one measurement serves both directions.
std::string place(int width, int height, std::string_view text, std::span<const int> widths,
                  int widest) {
  std::string placed = placeHorizontal(width, text, widths, widest);
  const auto rows = static_cast<int>(widths.size());
  if (rows >= height) return placed;
  const int w = std::max(width, widest);
  const int top = (height - rows) / 2;
  const int bottom = height - rows - top;
  std::string out;
  out.reserve(placed.size() + static_cast<size_t>((height - rows) * (w + 1)));
  for (int r = 0; r < top; ++r) {
    out.append(static_cast<size_t>(w), ' ');
    out.push_back('\n');
  }
  out.append(placed);
  for (int r = 0; r < bottom; ++r) {
    out.push_back('\n');
    out.append(static_cast<size_t>(w), ' ');
  }
  return out;
}

}  // namespace

std::string PlaceHorizontal(int width, std::string_view text) {
  const Widths widths(text);
  return placeHorizontal(width, text, widths.Span(), widths.Max());
}

std::string Place(int width, int height, std::string_view text) {
  const Widths widths(text);
  return place(width, height, text, widths.Span(), widths.Max());
}

std::string PlaceMeasured(int width, int height, std::string_view text,
                          std::span<const int> widths) {
  int widest = 0;
  for (const int w : widths) widest = std::max(widest, w);
  return place(width, height, text, widths, widest);
}

namespace {

// One character of a text: its bytes and cells, as Width counts them.
struct Glyph {
  std::size_t len;
  int cells;
};

Glyph glyphAt(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c >= 0x20 && c < 0x7f) return {1, 1};
  if (c < 0x80) return {1, 0};
  const base::Utf8Char ch = base::DecodeUtf8(text.substr(i));
  if (ch.status != base::Utf8Char::Ok) return {1, 1};  // shown as one replacement character
  return {ch.len, base::CellWidth(ch.cp)};
}

}  // namespace

std::size_t PrefixBytes(std::string_view text, int cells) {
  std::size_t i = 0;
  int used = 0;
  while (i < text.size()) {
    const Glyph g = glyphAt(text, i);
    if (used + g.cells > cells) break;
    used += g.cells;
    i += g.len;
  }
  return i;
}

std::size_t SuffixStart(std::string_view text, int cells) {
  // Characters are found from the front (UTF-8 cannot be read backwards safely
  // when it may be invalid), then kept from the back while they fit. A mark of no
  // width goes with the character before it: kept only when that one is.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); i += glyphAt(text, i).len) starts.push_back(i);
  std::size_t start = text.size();
  int used = 0;
  for (const std::size_t at : std::views::reverse(starts)) {
    const int w = glyphAt(text, at).cells;
    if (used + w > cells) return start;
    used += w;
    if (w > 0) start = at;
  }
  return 0;  // all of it fits
}

std::string FitLine(std::string_view line, int width) {
  if (lineWidth(line) <= width) return std::string(line);
  if (width <= 0) return {};
  // Where the line passes `cells` cells, and whether anything but blanks lies beyond.
  auto cutAt = [&](int cells, bool& styled, bool& visibleBeyond) {
    std::size_t i = 0, cut = std::string_view::npos;
    int used = 0;
    styled = false;
    visibleBeyond = false;
    while (i < line.size()) {
      if (line[i] == '\x1b') {
        styled = true;
        i += base::ReadEscape(line.substr(i)).len;
        continue;
      }
      const Glyph g = glyphAt(line, i);
      if (cut == std::string_view::npos && used + g.cells > cells) cut = i;
      if (cut != std::string_view::npos && g.cells > 0 && line[i] != ' ') {
        visibleBeyond = true;
        break;
      }
      used += g.cells;
      i += g.len;
    }
    return cut == std::string_view::npos ? line.size() : cut;
  };
  bool styled = false, visibleBeyond = false;
  std::size_t cut = cutAt(width, styled, visibleBeyond);
  std::string out;
  if (!visibleBeyond) {
    out.assign(line.substr(0, cut));
  } else {
    cut = cutAt(width - 1, styled, visibleBeyond);
    out.assign(line.substr(0, cut));
    out += "\u2026";
  }
  if (styled) out.append(kReset);
  return out;
}

std::string FitWidth(std::string_view text, int width) {
  if (Width(text) <= width) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  forEachLine(text, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    out += FitLine(line, width);
  });
  return out;
}

}  // namespace style
