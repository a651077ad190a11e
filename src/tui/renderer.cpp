#include "tui/renderer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

void AppendNum(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out.push_back(buf[--n]);
}

size_t Digits(unsigned v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// One parameter of an SGR sequence with its ":" sub-parameters.
struct SgrField {
  int v[6] = {};
  int count = 0;  // values seen (the main value and sub-parameters)
  bool sub = false;
};

// Reads "1;38:2::255:0:0;4" one parameter at a time.
class SgrReader {
 public:
  explicit SgrReader(std::string_view s) : s_(s) {}
  bool Next(SgrField& f) {
    if (done_) return false;
    f = SgrField{};
    int cur = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c >= '0' && c <= '9') {
        if (cur < 100000) cur = cur * 10 + (c - '0');
      } else if (c == ':') {
        Push(f, cur);
        f.sub = true;
      } else if (c == ';') {
        Push(f, cur);
        return true;
      }
    }
    Push(f, cur);
    done_ = true;
    return true;
  }

 private:
  static void Push(SgrField& f, int& cur) {
    if (f.count < 6) f.v[f.count] = cur;
    ++f.count;
    cur = 0;
  }
  std::string_view s_;
  size_t pos_ = 0;
  bool done_ = false;
};

uint32_t Clamp8(int v) {
  return static_cast<uint32_t>(std::clamp(v, 0, 255));
}

// Reads an extended colour (after 38 or 48), taking further parameters as needed.
void ExtendedColour(const SgrField& head, SgrReader& rd, uint32_t& colour) {
  if (head.sub) {  // 38:5:n, 38:2:r:g:b or 38:2:id:r:g:b
    const int c = std::min(head.count, 6);
    if (c >= 3 && head.v[1] == 5) colour = Pen::kIndexed | Clamp8(head.v[2]);
    if (head.v[1] == 2 && c >= 5) {
      const int b = c >= 6 ? 3 : 2;
      colour =
          Pen::kRgb | Clamp8(head.v[b]) << 16 | Clamp8(head.v[b + 1]) << 8 | Clamp8(head.v[b + 2]);
    }
    return;
  }
  SgrField kind, a, b, c;
  if (!rd.Next(kind)) return;
  if (kind.v[0] == 5) {
    if (rd.Next(a)) colour = Pen::kIndexed | Clamp8(a.v[0]);
  } else if (kind.v[0] == 2) {
    if (rd.Next(a) && rd.Next(b) && rd.Next(c)) {
      colour = Pen::kRgb | Clamp8(a.v[0]) << 16 | Clamp8(b.v[0]) << 8 | Clamp8(c.v[0]);
    }
  }
}

// Length of the escape sequence that starts s (s[0] is ESC); sets csiFinal for a CSI.
size_t EscapeLength(std::string_view s, char& csiFinal) {
  csiFinal = 0;
  if (s.size() < 2) return s.size();
  if (s[1] == '[') {
    size_t i = 2;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c <= 0x3f) {
        ++i;
        continue;
      }
      if (c >= 0x40 && c <= 0x7e) {
        csiFinal = static_cast<char>(c);
        return i + 1;
      }
      return i;  // broken off: the rest is read as text
    }
    return i;
  }
  if (s[1] == ']' || s[1] == 'P' || s[1] == '_' || s[1] == '^') {  // strings end in BEL or ST
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

int CodepointWidth(int32_t cp) {
  const int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : std::min(w, 2);
}

void AppendPenCodes(std::string& out, const Pen& p, const Pen* from) {
  bool first = true;
  auto code = [&](unsigned v) {
    if (!first) out.push_back(';');
    first = false;
    AppendNum(out, v);
  };
  static constexpr std::array<std::pair<uint16_t, unsigned>, 8> kAttrs = {{
      {Pen::kBold, 1},
      {Pen::kDim, 2},
      {Pen::kItalic, 3},
      {Pen::kUnderline, 4},
      {Pen::kBlink, 5},
      {Pen::kReverse, 7},
      {Pen::kHidden, 8},
      {Pen::kStrike, 9},
  }};
  for (const auto& [bit, sgr] : kAttrs) {
    if ((p.attrs & bit) && !(from && (from->attrs & bit))) code(sgr);
  }
  auto colour = [&](uint32_t c, unsigned base, unsigned brightBase) {
    const uint32_t kind = c & 0xff000000u, value = c & 0xffffffu;
    if (kind == Pen::kBasic) {
      code(value < 8 ? base + value : brightBase + value - 8);
    } else if (kind == Pen::kIndexed) {
      code(base + 8);
      code(5);
      code(value);
    } else if (kind == Pen::kRgb) {
      code(base + 8);
      code(2);
      code(value >> 16);
      code((value >> 8) & 0xff);
      code(value & 0xff);
    }
  };
  if (p.fg != 0 && !(from && from->fg == p.fg)) colour(p.fg, 30, 90);
  if (p.bg != 0 && !(from && from->bg == p.bg)) colour(p.bg, 40, 100);
}

}  // namespace

void Pen::ApplySgr(std::string_view params) {
  SgrReader rd(params);
  SgrField f;
  while (rd.Next(f)) {
    const int v = f.v[0];
    switch (v) {
      case 0:
        *this = Pen{};
        break;
      case 1:
        attrs |= kBold;
        break;
      case 2:
        attrs |= kDim;
        break;
      case 3:
        attrs |= kItalic;
        break;
      case 4:
        if (f.sub && f.v[1] == 0) {
          attrs &= static_cast<uint16_t>(~kUnderline);
        } else {
          attrs |= kUnderline;
        }
        break;
      case 5:
      case 6:
        attrs |= kBlink;
        break;
      case 7:
        attrs |= kReverse;
        break;
      case 8:
        attrs |= kHidden;
        break;
      case 9:
        attrs |= kStrike;
        break;
      case 21:
        attrs |= kUnderline;
        break;
      case 22:
        attrs &= static_cast<uint16_t>(~(kBold | kDim));
        break;
      case 23:
        attrs &= static_cast<uint16_t>(~kItalic);
        break;
      case 24:
        attrs &= static_cast<uint16_t>(~kUnderline);
        break;
      case 25:
        attrs &= static_cast<uint16_t>(~kBlink);
        break;
      case 27:
        attrs &= static_cast<uint16_t>(~kReverse);
        break;
      case 28:
        attrs &= static_cast<uint16_t>(~kHidden);
        break;
      case 29:
        attrs &= static_cast<uint16_t>(~kStrike);
        break;
      case 38:
        ExtendedColour(f, rd, fg);
        break;
      case 39:
        fg = 0;
        break;
      case 48:
        ExtendedColour(f, rd, bg);
        break;
      case 49:
        bg = 0;
        break;
      default:
        if (v >= 30 && v <= 37) fg = kBasic | static_cast<uint32_t>(v - 30);
        if (v >= 40 && v <= 47) bg = kBasic | static_cast<uint32_t>(v - 40);
        if (v >= 90 && v <= 97) fg = kBasic | static_cast<uint32_t>(v - 90 + 8);
        if (v >= 100 && v <= 107) bg = kBasic | static_cast<uint32_t>(v - 100 + 8);
        break;
    }
  }
}

void Screen::Clear(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  cells_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), Cell{});
  rowEnd_.assign(static_cast<size_t>(height_), 0);
  bytes_.assign(1, ' ');
  frameLen_ = 0;
}

inline void Screen::Put(int& x, int y, const Cell& c, int& last) {
  if (x >= width_) {
    last = -1;
    return;
  }
  Cell* row = &cells_[static_cast<size_t>(y) * width_];
  if (c.width == 2 && x + 1 >= width_) {
    // A wide character that does not fit at the right edge becomes a blank.
    row[x] = Cell{0, 1, 1, c.pen};
    ++x;
    last = -1;
    return;
  }
  row[x] = c;
  last = y * width_ + x;
  if (c.width == 2) row[x + 1] = Cell{0, 0, 0, c.pen};
  x += c.width;
}

void Screen::Parse(std::string_view frame, int width, int height) {
  Clear(width, height);
  if (width_ == 0 || height_ == 0) return;
  // Cells point into a copy of the frame (after the shared blank at 0); only
  // replacement characters and graphemes that had to move are added at the end.
  bytes_.append(frame);
  frameLen_ = frame.size();
  constexpr uint32_t kBase = 1;
  Pen pen;
  int x = 0, y = 0;
  int last = -1;  // the cell a zero-width mark joins
  size_t i = 0;
  const size_t n = frame.size();
  while (i < n && y < height_) {
    const auto c = static_cast<unsigned char>(frame[i]);
    if (c > 0x20 && c < 0x7f) {
      if (x < width_) {
        const int at = y * width_ + x;
        cells_[static_cast<size_t>(at)] = Cell{kBase + static_cast<uint32_t>(i), 1, 1, pen};
        last = at;
        ++x;
      } else {
        last = -1;
      }
      ++i;
      continue;
    }
    if (c == ' ') {
      Put(x, y, Cell{0, 1, 1, pen}, last);
      ++i;
      continue;
    }
    if (c == '\n') {
      ++y;
      x = 0;
      last = -1;
      ++i;
      continue;
    }
    if (c == kEsc) {
      char final = 0;
      const size_t len = EscapeLength(frame.substr(i), final);
      if (final == 'm') pen.ApplySgr(frame.substr(i + 2, len - 3));
      i += len;
      continue;
    }
    if (c == '\t') {
      const int stop = std::min(width_, (x / 8 + 1) * 8);
      while (x < stop) Put(x, y, Cell{0, 1, 1, pen}, last);
      last = -1;
      ++i;
      continue;
    }
    if (c < 0x80) {  // other control characters draw nothing
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t got =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(frame.data() + i),
                         static_cast<utf8proc_ssize_t>(n - i), &cp);
    uint32_t off;
    size_t len;
    if (got <= 0) {
      cp = 0xfffd;  // an invalid byte is shown as the replacement character
      off = static_cast<uint32_t>(bytes_.size());
      len = kReplacement.size();
      bytes_.append(kReplacement);
      i += 1;
    } else {
      off = kBase + static_cast<uint32_t>(i);
      len = static_cast<size_t>(got);
      i += len;
    }
    if (cp >= 0x80 && cp < 0xa0) continue;  // C1 controls draw nothing
    const int w = CodepointWidth(cp);
    if (w == 0) {
      if (last < 0) continue;  // a mark with nothing to join is dropped
      Cell& base = cells_[static_cast<size_t>(last)];
      if (base.len + len > kMaxGrapheme) continue;
      if (base.off + base.len != off) {
        // Not right behind its base (a sequence between, or a moved base): copy both to the end.
        const std::string copy(Text(base));
        base.off = static_cast<uint32_t>(bytes_.size());
        bytes_.append(copy);
        bytes_.append(bytes_, off, len);
      }
      base.len = static_cast<uint8_t>(base.len + len);
      continue;
    }
    Put(x, y, Cell{off, static_cast<uint8_t>(len), static_cast<uint8_t>(w), pen}, last);
  }
  for (int r = 0; r < height_; ++r) {
    int end = width_;
    while (end > 0 && IsBlank(At(end - 1, r))) --end;
    rowEnd_[static_cast<size_t>(r)] = end;
  }
}

int Renderer::Rows() const {
  for (int y = prev_.Height(); y > 0; --y) {
    if (prev_.RowEnd(y - 1) > 0) return y;
  }
  return 0;
}

std::string_view Renderer::Render(std::string_view frame, int width, int height) {
  width = std::clamp(width, 0, kMaxWidth);
  height = std::clamp(height, 0, kMaxHeight);
  if (width != prev_.Width() || height != prev_.Height()) full_ = true;
  // Most frames of an idle screen repeat the last one.
  if (!full_ && frame == prev_.Frame()) {
    out_.clear();
    return out_;
  }
  cur_.Parse(frame, width, height);
  out_.clear();
  out_.append("\x1b[?2026h");
  const size_t start = out_.size();
  if (full_) {
    out_.append("\x1b[0m\x1b[H\x1b[2J");
    pen_ = Pen{};
    cx_ = cy_ = 0;
    prev_.Clear(width, height);
    full_ = false;
  }
  for (int y = 0; y < height; ++y) DiffRow(y);
  if (out_.size() == start) {
    out_.clear();
  } else {
    out_.append("\x1b[?2026l");
  }
  std::swap(prev_, cur_);
  return out_;
}

void Renderer::DiffRow(int y) {
  const int newEnd = cur_.RowEnd(y);
  const int oldEnd = prev_.RowEnd(y);
  int x = 0;
  while (x < newEnd) {
    if (!Changed(x, y)) {
      ++x;
      continue;
    }
    int from = x;
    if (cur_.At(from, y).width == 0 && from > 0) --from;  // start at the wide character
    int to = x + 1;
    while (true) {
      while (to < newEnd && Changed(to, y)) ++to;
      int next = to;
      while (next < newEnd && !Changed(next, y)) ++next;
      if (next >= newEnd) break;
      // Rewriting a short gap is cheaper than moving over it.
      const size_t move = 3 + Digits(static_cast<unsigned>(next - to));
      if (GapCost(y, to, next, move) > move) break;
      to = next + 1;
    }
    if (to < cur_.Width() && cur_.At(to, y).width == 0) ++to;
    EmitRun(y, from, to);
    x = to;
  }
  if (oldEnd > newEnd) {
    MoveTo(newEnd, y);
    // Erasing fills with the current background, so it must be the default one.
    if (pen_.bg != 0 || (pen_.attrs & Pen::kReverse)) SetPen(Pen{});
    out_.append("\x1b[K");
  }
}

size_t Renderer::GapCost(int y, int from, int to, size_t limit) const {
  size_t cost = 0;
  Pen pen = cur_.At(from - 1, y).pen;
  for (int x = from; x < to && cost <= limit; ++x) {
    const Cell& c = cur_.At(x, y);
    if (c.width == 0) continue;
    if (!(c.pen == pen)) {
      cost += 8;
      pen = c.pen;
    }
    cost += c.len;
  }
  return cost;
}

void Renderer::EmitRun(int y, int from, int to) {
  MoveTo(from, y);
  for (int x = from; x < to; ++x) {
    const Cell& c = cur_.At(x, y);
    if (c.width == 0) continue;
    SetPen(c.pen);
    out_.append(cur_.Text(c));
    cx_ += c.width;
  }
  // At the right edge the cursor stays in the last column: its place is not certain.
  if (cx_ >= cur_.Width()) cx_ = -1;
}

void Renderer::MoveTo(int x, int y) {
  if (cy_ == y && cx_ == x) return;
  const size_t cupLen =
      x == 0 ? 3 + Digits(static_cast<unsigned>(y + 1))
             : 4 + Digits(static_cast<unsigned>(y + 1)) + Digits(static_cast<unsigned>(x + 1));
  if (cy_ == y && cx_ >= 0) {
    if (x == 0) {
      out_.push_back('\r');
      cx_ = 0;
      return;
    }
    const unsigned dist = static_cast<unsigned>(x > cx_ ? x - cx_ : cx_ - x);
    if (3 + Digits(dist) < cupLen) {
      out_.append("\x1b[");
      AppendNum(out_, dist);
      out_.push_back(x > cx_ ? 'C' : 'D');
      cx_ = x;
      return;
    }
  }
  out_.append("\x1b[");
  AppendNum(out_, static_cast<unsigned>(y + 1));
  if (x != 0) {
    out_.push_back(';');
    AppendNum(out_, static_cast<unsigned>(x + 1));
  }
  out_.push_back('H');
  cx_ = x;
  cy_ = y;
}

void Renderer::SetPen(const Pen& pen) {
  if (pen == pen_) return;
  if (pen == Pen{}) {
    out_.append("\x1b[m");
  } else if ((pen_.attrs & ~pen.attrs) || (pen_.fg != 0 && pen.fg == 0) ||
             (pen_.bg != 0 && pen.bg == 0)) {
    out_.append("\x1b[0;");
    AppendPenCodes(out_, pen, nullptr);
    out_.push_back('m');
  } else {
    out_.append("\x1b[");
    AppendPenCodes(out_, pen, &pen_);
    out_.push_back('m');
  }
  pen_ = pen;
}

}  // namespace tui
