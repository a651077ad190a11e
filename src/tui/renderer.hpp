#pragma once
// Frames to terminal bytes. A frame is the text a view returns: lines joined by
// "\n", SGR codes allowed. It is laid out in cells (a grapheme per cell, wide
// characters in two) and only the cells that differ from the previous frame are
// written. A pure class: it produces bytes and never touches a descriptor.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tui {

// The SGR state of a cell.
struct Pen {
  enum Attr : uint16_t {
    Bold = 1,
    Dim = 2,
    Italic = 4,
    Underline = 8,
    Blink = 16,
    Reverse = 32,
    Hidden = 64,
    Strike = 128,
  };
  // A colour is 0 (the terminal's default), kBasic | 0..15 (the 30-37 and 90-97
  // forms), kIndexed | 0..255 (38;5;n) or kRgb | 0xRRGGBB (38;2;r;g;b).
  static constexpr uint32_t kBasic = 1u << 24;
  static constexpr uint32_t kIndexed = 2u << 24;
  static constexpr uint32_t kRgb = 3u << 24;

  uint32_t fg = 0;
  uint32_t bg = 0;
  uint16_t attrs = 0;

  bool operator==(const Pen&) const = default;

  // Applies the parameters of one SGR sequence (the text between "ESC [" and "m").
  void ApplySgr(std::string_view params);
};

struct Cell {
  uint32_t off = 0;   // where its bytes start in the owning Screen
  uint8_t len = 1;    // number of bytes (a grapheme is capped at kMaxGrapheme)
  uint8_t width = 1;  // 2: wide character; 0: right half of the wide character before it
  Pen pen;
};

// A frame laid out on a screen of width x height cells.
class Screen {
 public:
  static constexpr size_t kMaxGrapheme = 32;

  Screen() { Clear(0, 0); }

  // Lays out a frame; lines wider than the screen are clipped at its right edge
  // and rows below its bottom are dropped. With `earlier`, a screen of the same size,
  // a line that is byte for byte the one at the same row there, and starts with the
  // same pen, takes that row's cells instead of being read again.
  void Parse(std::string_view frame, int width, int height, const Screen* earlier = nullptr);
  // An empty screen: every cell a blank.
  void Clear(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  const Cell& At(int x, int y) const { return cells_[index(x, y)]; }
  std::string_view Text(const Cell& c) const { return {bytes_.data() + c.off, c.len}; }
  // The frame text it was laid out from.
  std::string_view Frame() const { return std::string_view(bytes_).substr(1, frameLen_); }
  // One past the last column that is not a blank.
  int RowEnd(int y) const { return rowEnd_[static_cast<size_t>(y)]; }
  // Whether the row was taken from the earlier screen of the last Parse.
  bool RowTaken(int y) const { return rows_[static_cast<size_t>(y)].taken; }
  bool IsBlank(const Cell& c) const {
    return c.width == 1 && c.len == 1 && bytes_[c.off] == ' ' && c.pen == Pen{};
  }
  // Whether cell `a` of this screen shows the same as cell `b` of `other`.
  bool Same(const Cell& a, const Screen& other, const Cell& b) const {
    if (a.width != b.width || a.len != b.len || !(a.pen == b.pen)) return false;
    if (a.len == 1) return bytes_[a.off] == other.bytes_[b.off];
    return Text(a) == other.Text(b);
  }

 private:
  // Where cell (x, y) lies in cells_; both are inside the screen.
  size_t index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
  }
  void put(int& x, int y, const Cell& c, int& last);
  void blankRow(int y);
  bool takeRow(int y, std::string_view frame, size_t start, const Pen& pen, const Screen& earlier);

  // Where each row's line lies in the frame and the pens around it.
  struct RowInfo {
    size_t start = 0;
    size_t len = 0;
    Pen penIn, penOut;
    bool own = true;     // every cell's bytes lie in its own line (none appended)
    bool taken = false;  // copied from the earlier screen
  };

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
  std::vector<int> rowEnd_;
  std::vector<RowInfo> rows_;
  std::string bytes_;  // bytes_[0] is the space shared by every blank, then the frame
  size_t frameLen_ = 0;
};

class Renderer {
 public:
  // Screens larger than this are drawn clipped to it, so memory stays bounded.
  static constexpr int kMaxWidth = 1000;
  static constexpr int kMaxHeight = 500;

  // The bytes that turn the previous frame on the terminal into `frame`, inside
  // synchronized output; empty when nothing changed. Valid until the next call.
  // A frame equal to the last one at the same size costs only the comparison.
  std::string_view Render(std::string_view frame, int width, int height);

  // The next Render clears the terminal and draws the whole frame.
  void Invalidate() { full_ = true; }

  // Rows down to the last one with something drawn in the last frame.
  int Rows() const;

  // The last frame as laid out on the screen.
  const Screen& Current() const { return prev_; }

 private:
  void diffRow(int y);
  void emitRun(int y, int from, int to);
  void moveTo(int x, int y);
  void setPen(const Pen& pen);
  size_t gapCost(int y, int from, int to, size_t limit) const;
  bool changed(int x, int y) const { return !cur_.Same(cur_.At(x, y), prev_, prev_.At(x, y)); }

  Screen prev_;  // what the terminal shows
  Screen cur_;   // the frame being drawn
  std::string out_;
  bool full_ = true;
  Pen pen_;                // the terminal's pen
  int cx_ = -1, cy_ = -1;  // the terminal's cursor; -1 when not known
};

}  // namespace tui
