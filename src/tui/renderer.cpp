// How the renderer works, and why.
//
// A view returns its whole frame as text every time; the terminal must receive
// only what changed, because a frame is drawn at every visible change (the clock's
// second, a blink edge, a key) while most of the screen stays put. So the
// renderer keeps two laid-out screens: prev_, what the terminal shows, and cur_,
// the frame being drawn.
//
// Layout (Screen::Parse) turns the frame into cells. A cell does not own its
// text: it points into the screen's copy of the frame, so laying out costs no
// allocation per cell. Each cell carries the SGR pen it was drawn with, and its
// width: 2 for a wide character, whose right half is a cell of width 0, so that
// a column is always a cell. Zero-width marks join the cell before them. Bytes
// are decoded and measured with base/text.hpp, the same rules style::Width
// uses, so a line a view centred in N cells takes exactly N cells here.
//
// Diffing (Render, diffRow) walks each row and writes runs of changed cells,
// each after one cursor move. A short unchanged gap inside a run is written
// again when that is cheaper than moving over it (gapCost against the length of
// the move), and a run never starts or ends in the middle of a wide character.
// A row that got shorter is cut with "erase to end of line", under the default
// pen, since erasing fills with the current background.
//
// The terminal's cursor and pen are tracked (cx_, cy_, pen_), so a move is the
// cheapest of CR, a relative step and an absolute CUP, and a pen change sends
// only the attributes that turn on, or a reset and the whole pen when one must
// turn off. After the last column the cursor's place is uncertain (terminals
// differ on the pending wrap), so it is then taken as unknown.
//
// All of it goes out in one buffer inside synchronized output, so the terminal
// never shows half a frame. A frame equal to the last one at the same size is
// found by one comparison of its text, which is what an idle clock costs. A
// resize or Invalidate clears the terminal and draws the whole frame. The class
// only produces bytes; the runtime writes them.

#include "tui/renderer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"

namespace tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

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
        push(f, cur);
        f.sub = true;
      } else if (c == ';') {
        push(f, cur);
        return true;
      }
    }
    push(f, cur);
    done_ = true;
    return true;
  }

 private:
  static void push(SgrField& f, int& cur) {
    if (f.count < 6) f.v[f.count] = cur;
    ++f.count;
    cur = 0;
  }
  std::string_view s_;
  size_t pos_ = 0;
  bool done_ = false;
};

uint32_t clamp8(int v) {
  return static_cast<uint32_t>(std::clamp(v, 0, 255));
}

// Reads an extended colour (after 38 or 48), taking further parameters as needed.
void extendedColour(const SgrField& head, SgrReader& rd, uint32_t& colour) {
  if (head.sub) {  // 38:5:n, 38:2:r:g:b or 38:2:id:r:g:b
    const int c = std::min(head.count, 6);
    if (c >= 3 && head.v[1] == 5) colour = Pen::kIndexed | clamp8(head.v[2]);
    if (head.v[1] == 2 && c >= 5) {
      const int b = c >= 6 ? 3 : 2;
      colour =
          Pen::kRgb | clamp8(head.v[b]) << 16 | clamp8(head.v[b + 1]) << 8 | clamp8(head.v[b + 2]);
    }
    return;
  }
  SgrField kind, a, b, c;
  if (!rd.Next(kind)) return;
  if (kind.v[0] == 5) {
    if (rd.Next(a)) colour = Pen::kIndexed | clamp8(a.v[0]);
  } else if (kind.v[0] == 2) {
    if (rd.Next(a) && rd.Next(b) && rd.Next(c)) {
      colour = Pen::kRgb | clamp8(a.v[0]) << 16 | clamp8(b.v[0]) << 8 | clamp8(c.v[0]);
    }
  }
}

void appendPenCodes(std::string& out, const Pen& p, const Pen* from) {
  bool first = true;
  auto code = [&](unsigned v) {
    if (!first) out.push_back(';');
    first = false;
    base::AppendDecimal(out, v);
  };
  static constexpr std::array<std::pair<uint16_t, unsigned>, 8> kAttrs = {{
      {Pen::Bold, 1},
      {Pen::Dim, 2},
      {Pen::Italic, 3},
      {Pen::Underline, 4},
      {Pen::Blink, 5},
      {Pen::Reverse, 7},
      {Pen::Hidden, 8},
      {Pen::Strike, 9},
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
  if (p.fg != 0 && (from == nullptr || from->fg != p.fg)) colour(p.fg, 30, 90);
  if (p.bg != 0 && (from == nullptr || from->bg != p.bg)) colour(p.bg, 40, 100);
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
        attrs |= Bold;
        break;
      case 2:
        attrs |= Dim;
        break;
      case 3:
        attrs |= Italic;
        break;
      case 4:
        if (f.sub && f.v[1] == 0) {
          attrs &= static_cast<uint16_t>(~Underline);
        } else {
          attrs |= Underline;
        }
        break;
      case 5:
      case 6:
        attrs |= Blink;
        break;
      case 7:
        attrs |= Reverse;
        break;
      case 8:
        attrs |= Hidden;
        break;
      case 9:
        attrs |= Strike;
        break;
      case 21:
        attrs |= Underline;
        break;
      case 22:
        attrs &= static_cast<uint16_t>(~(Bold | Dim));
        break;
      case 23:
        attrs &= static_cast<uint16_t>(~Italic);
        break;
      case 24:
        attrs &= static_cast<uint16_t>(~Underline);
        break;
      case 25:
        attrs &= static_cast<uint16_t>(~Blink);
        break;
      case 27:
        attrs &= static_cast<uint16_t>(~Reverse);
        break;
      case 28:
        attrs &= static_cast<uint16_t>(~Hidden);
        break;
      case 29:
        attrs &= static_cast<uint16_t>(~Strike);
        break;
      case 38:
        extendedColour(f, rd, fg);
        break;
      case 39:
        fg = 0;
        break;
      case 48:
        extendedColour(f, rd, bg);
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
  rows_.assign(static_cast<size_t>(height_), RowInfo{});
  bytes_.assign(1, ' ');
  frameLen_ = 0;
}

void Screen::blankRow(int y) {
  std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(y) * width_, width_, Cell{});
}

inline void Screen::put(int& x, int y, const Cell& c, int& last) {
  if (x >= width_) {
    last = -1;
    return;
  }
  Cell* row = &cells_[index(0, y)];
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

bool Screen::takeRow(int y, std::string_view frame, size_t start, const Pen& pen,
                     const Screen& earlier) {
  const RowInfo& was = earlier.rows_[static_cast<size_t>(y)];
  if (!was.own || !(was.penIn == pen)) return false;
  const size_t nl = frame.find('\n', start);
  const size_t len = (nl == std::string_view::npos ? frame.size() : nl) - start;
  if (len != was.len || frame.substr(start, len) != earlier.Frame().substr(was.start, len)) {
    return false;
  }
  const size_t at = index(0, y);
  const Cell* from = earlier.cells_.data() + at;
  Cell* to = cells_.data() + at;
  // The row's bytes may sit at another place in this frame; blanks share byte 0.
  const auto shift = static_cast<uint32_t>(start - was.start);  // modulo 2^32, as the offsets
  if (shift == 0) {
    std::copy_n(from, width_, to);
  } else {
    for (int x = 0; x < width_; ++x) {
      to[x] = from[x];
      if (to[x].off != 0) to[x].off += shift;
    }
  }
  RowInfo& row = rows_[static_cast<size_t>(y)];
  row = was;
  row.start = start;
  row.taken = true;
  rowEnd_[static_cast<size_t>(y)] = earlier.rowEnd_[static_cast<size_t>(y)];
  return true;
}

void Screen::Parse(std::string_view frame, int width, int height, const Screen* earlier) {
  // The cells are blanked row by row below, where a row is not taken whole from
  // the earlier screen: an idle frame changes a few rows of many.
  if (std::max(width, 0) != width_ || std::max(height, 0) != height_) {
    Clear(width, height);
  } else {
    bytes_.assign(1, ' ');
    frameLen_ = 0;
  }
  if (earlier && (earlier->width_ != width_ || earlier->height_ != height_)) earlier = nullptr;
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
  // Each row starts here: an unchanged line is copied whole, up to its newline.
  auto beginRow = [&] {
    RowInfo& row = rows_[static_cast<size_t>(y)];
    row = RowInfo{};
    row.start = i;
    row.penIn = pen;
    if (earlier && takeRow(y, frame, i, pen, *earlier)) {
      pen = row.penOut;
      i += row.len;
    } else {
      blankRow(y);
    }
  };
  auto endRow = [&] {
    RowInfo& row = rows_[static_cast<size_t>(y)];
    if (!row.taken) {
      row.len = i - row.start;
      row.penOut = pen;
    }
  };
  if (y < height_) beginRow();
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
      put(x, y, Cell{0, 1, 1, pen}, last);
      ++i;
      continue;
    }
    if (c == '\n') {
      endRow();
      ++y;
      x = 0;
      last = -1;
      ++i;
      if (y < height_) beginRow();
      continue;
    }
    if (c == kEsc) {
      const base::Escape esc = base::ReadEscape(frame.substr(i));
      if (esc.csiFinal == 'm') pen.ApplySgr(frame.substr(i + 2, esc.len - 3));
      i += esc.len;
      continue;
    }
    if (c == '\t') {
      const int stop = std::min(width_, (x / 8 + 1) * 8);
      while (x < stop) put(x, y, Cell{0, 1, 1, pen}, last);
      last = -1;
      ++i;
      continue;
    }
    if (c < 0x80) {  // other control characters draw nothing
      ++i;
      continue;
    }
    const base::Utf8Char ch = base::DecodeUtf8(frame.substr(i));
    char32_t cp = ch.cp;
    uint32_t off;
    size_t len;
    if (ch.status != base::Utf8Char::Ok) {
      cp = 0xfffd;  // an invalid byte is shown as the replacement character
      rows_[static_cast<size_t>(y)].own = false;
      off = static_cast<uint32_t>(bytes_.size());
      len = kReplacement.size();
      bytes_.append(kReplacement);
      i += 1;
    } else {
      off = kBase + static_cast<uint32_t>(i);
      len = ch.len;
      i += len;
    }
    if (base::IsControl(cp)) continue;  // C1 controls draw nothing
    const int w = base::CellWidth(cp);
    if (w == 0) {
      if (last < 0) continue;  // a mark with nothing to join is dropped
      Cell& base = cells_[static_cast<size_t>(last)];
      if (base.len + len > kMaxGrapheme) continue;
      if (base.off + base.len != off) {
        // Not right behind its base (a sequence between, or a moved base): copy both to the end.
        rows_[static_cast<size_t>(y)].own = false;
        const std::string copy(Text(base));
        base.off = static_cast<uint32_t>(bytes_.size());
        bytes_.append(copy);
        bytes_.append(bytes_, off, len);
      }
      base.len = static_cast<uint8_t>(base.len + len);
      continue;
    }
    put(x, y, Cell{off, static_cast<uint8_t>(len), static_cast<uint8_t>(w), pen}, last);
  }
  if (y < height_) endRow();
  // Rows below the frame's last line.
  for (int r = y + 1; r < height_; ++r) {
    rows_[static_cast<size_t>(r)] = RowInfo{};
    blankRow(r);
  }
  for (int r = 0; r < height_; ++r) {
    if (rows_[static_cast<size_t>(r)].taken) continue;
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
  // Rows whose lines did not change are copied, and need no comparing either.
  const bool reuse = !full_;
  cur_.Parse(frame, width, height, reuse ? &prev_ : nullptr);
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
  for (int y = 0; y < height; ++y) {
    if (!reuse || !cur_.RowTaken(y)) diffRow(y);
  }
  if (out_.size() == start) {
    out_.clear();
  } else {
    out_.append("\x1b[?2026l");
  }
  std::swap(prev_, cur_);
  return out_;
}

void Renderer::diffRow(int y) {
  const int newEnd = cur_.RowEnd(y);
  const int oldEnd = prev_.RowEnd(y);
  int x = 0;
  while (x < newEnd) {
    if (!changed(x, y)) {
      ++x;
      continue;
    }
    int from = x;
    if (cur_.At(from, y).width == 0 && from > 0) --from;  // start at the wide character
    int to = x + 1;
    while (true) {
      while (to < newEnd && changed(to, y)) ++to;
      int next = to;
      while (next < newEnd && !changed(next, y)) ++next;
      if (next >= newEnd) break;
      // Rewriting a short gap is cheaper than moving over it.
      const size_t move = 3 + base::DecimalDigits(static_cast<unsigned>(next - to));
      if (gapCost(y, to, next, move) > move) break;
      to = next + 1;
    }
    if (to < cur_.Width() && cur_.At(to, y).width == 0) ++to;
    emitRun(y, from, to);
    x = to;
  }
  if (oldEnd > newEnd) {
    moveTo(newEnd, y);
    // Erasing fills with the current background, so it must be the default one.
    if (pen_.bg != 0 || (pen_.attrs & Pen::Reverse)) setPen(Pen{});
    out_.append("\x1b[K");
  }
}

size_t Renderer::gapCost(int y, int from, int to, size_t limit) const {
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

void Renderer::emitRun(int y, int from, int to) {
  moveTo(from, y);
  for (int x = from; x < to; ++x) {
    const Cell& c = cur_.At(x, y);
    if (c.width == 0) continue;
    setPen(c.pen);
    out_.append(cur_.Text(c));
    cx_ += c.width;
  }
  // At the right edge the cursor stays in the last column: its place is not certain.
  if (cx_ >= cur_.Width()) cx_ = -1;
}

void Renderer::moveTo(int x, int y) {
  if (cy_ == y && cx_ == x) return;
  const size_t cupLen = x == 0 ? 3 + base::DecimalDigits(static_cast<unsigned>(y + 1))
                               : 4 + base::DecimalDigits(static_cast<unsigned>(y + 1)) +
                                     base::DecimalDigits(static_cast<unsigned>(x + 1));
  if (cy_ == y && cx_ >= 0) {
    if (x == 0) {
      out_.push_back('\r');
      cx_ = 0;
      return;
    }
    const unsigned dist = static_cast<unsigned>(x > cx_ ? x - cx_ : cx_ - x);
    if (3 + base::DecimalDigits(dist) < cupLen) {
      out_.append("\x1b[");
      base::AppendDecimal(out_, dist);
      out_.push_back(x > cx_ ? 'C' : 'D');
      cx_ = x;
      return;
    }
  }
  if (cy_ >= 0 && y == cy_ + 1) {
    // To the next row: CR LF, then right. LF never scrolls here (the row below
    // is on the screen), and CR first serves a terminal in newline mode too.
    const size_t nlLen = 2 + (x == 0 ? 0 : 3 + base::DecimalDigits(static_cast<unsigned>(x)));
    if (nlLen < cupLen) {
      out_.append("\r\n");
      if (x != 0) {
        out_.append("\x1b[");
        base::AppendDecimal(out_, static_cast<unsigned>(x));
        out_.push_back('C');
      }
      cx_ = x;
      cy_ = y;
      return;
    }
  }
  out_.append("\x1b[");
  base::AppendDecimal(out_, static_cast<unsigned>(y + 1));
  if (x != 0) {
    out_.push_back(';');
    base::AppendDecimal(out_, static_cast<unsigned>(x + 1));
  }
  out_.push_back('H');
  cx_ = x;
  cy_ = y;
}

void Renderer::setPen(const Pen& pen) {
  if (pen == pen_) return;
  if (pen == Pen{}) {
    out_.append("\x1b[m");
  } else if ((pen_.attrs & ~pen.attrs) || (pen_.fg != 0 && pen.fg == 0) ||
             (pen_.bg != 0 && pen.bg == 0)) {
    out_.append("\x1b[0;");
    appendPenCodes(out_, pen, nullptr);
    out_.push_back('m');
  } else {
    out_.append("\x1b[");
    appendPenCodes(out_, pen, &pen_);
    out_.push_back('m');
  }
  pen_ = pen;
}

}  // namespace tui
