/*
 * Keeps a grid of cells, a cursor and a pen, and changes them as a terminal would. Apply walks the
 * bytes and hands escape sequences to Escape and printable text to Text, each of which returns the
 * index to go on from. Unsupported or unexpected output does not stop it but adds a line to
 * errors_, so a test should look at errors() as well as Diff. State lasts between Apply calls, but
 * a sequence must arrive whole within one call.
 */
#pragma once
// A small terminal for tests: applies the bytes the renderer writes (cursor
// moves, erase, SGR, text with wide characters and combining marks; autowrap
// off) and says how the result differs from a laid-out frame.

#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tui/renderer.hpp"

namespace tui::testing {

class VScreen {
 public:
  struct VCell {
    std::string text = " ";
    int width = 1;  // 0: right half of a wide character
    Pen pen;
  };

  // Starts with blank cells in the default pen, as if the screen had just been cleared.
  VScreen(int width, int height)
      : w_(width), h_(height), cells_(static_cast<size_t>(width * height)) {}

  // Applies terminal output; anything it does not understand is recorded in errors().
  void Apply(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0x1b) {
        i = Escape(s, i);
      } else if (c == '\r') {
        x_ = 0;
        ++i;
      } else if (c == '\n') {
        if (y_ + 1 < h_) {
          ++y_;
        } else {
          // A real terminal would scroll here; this one records an error and leaves the cursor in
          // place.
          Error("line feed on the last row");
        }
        ++i;
      } else if (c == '\a') {
        ++bells_;
        ++i;
      } else if (c < 0x20 || c == 0x7f) {
        Error("control byte " + std::to_string(c));
        ++i;
      } else {
        i = Text(s, i);
      }
    }
  }

  // Empty when every cell shows what `screen` holds.
  std::string Diff(const Screen& screen) const {
    if (screen.Width() != w_ || screen.Height() != h_) return "size differs";
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const Cell& want = screen.At(x, y);
        const VCell& got = At(x, y);
        // The right half of a wide character has no text or pen of its own to compare, so only its
        // width must match.
        const std::string wantText = want.width == 0 ? "" : std::string(screen.Text(want));
        const std::string gotText = got.width == 0 ? "" : got.text;
        if (want.width != got.width || wantText != gotText ||
            (want.width != 0 && !(want.pen == got.pen))) {
          return "cell " + std::to_string(x) + "," + std::to_string(y) + ": want '" + wantText +
                 "' got '" + gotText + "' (row now: '" + Row(y) + "')";
        }
      }
    }
    return {};
  }

  // Right halves are skipped, so a wide character appears once and the string can hold fewer
  // characters than the row has columns.
  std::string Row(int y) const {
    std::string row;
    for (int x = 0; x < w_; ++x) {
      if (At(x, y).width != 0) row += At(x, y).text;
    }
    return row;
  }
  const VCell& At(int x, int y) const { return cells_[static_cast<size_t>(y * w_ + x)]; }
  const std::vector<std::string>& errors() const { return errors_; }
  int bells() const { return bells_; }
  bool inSync() const { return sync_; }

 private:
  VCell& Ref(int x, int y) { return cells_[static_cast<size_t>(y * w_ + x)]; }
  void Error(std::string e) { errors_.push_back(std::move(e)); }

  // Expects s[i] to be the escape byte. The index returned for an unknown escape may lie past the
  // end, which simply ends Apply's loop.
  size_t Escape(std::string_view s, size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != '[') {
      Error("unknown escape");
      return i + 2;
    }
    size_t k = i + 2;
    while (k < s.size() && static_cast<unsigned char>(s[k]) >= 0x20 &&
           static_cast<unsigned char>(s[k]) <= 0x3f) {
      ++k;
    }
    if (k >= s.size()) {
      Error("unfinished sequence");
      return k;
    }
    const std::string params(s.substr(i + 2, k - i - 2));
    const char final = s[k];
    std::vector<int> p;
    if (!params.empty() && params[0] != '?') {
      size_t pos = 0;
      // An empty field counts as 0, also after a trailing semicolon, which is why the loop runs up
      // to and including the size: "1;;4" gives 1, 0, 4 and "1;" gives 1, 0.
      while (pos <= params.size()) {
        const size_t semi = std::min(params.find(';', pos), params.size());
        p.push_back(semi > pos ? std::stoi(params.substr(pos, semi - pos)) : 0);
        pos = semi + 1;
      }
    }
    // A missing or zero parameter takes the default, so a bare cursor-position sequence goes to
    // the top left corner.
    auto arg = [&](size_t n, int def) { return n < p.size() && p[n] != 0 ? p[n] : def; };
    if (!params.empty() && params[0] == '?') {
      if (params == "?2026" && (final == 'h' || final == 'l')) {
        // Switching on twice, or off when not on, is an error, so each block must be closed before
        // the next begins.
        if ((final == 'h') == sync_) Error("synchronized output nested or unbalanced");
        sync_ = final == 'h';
      } else {
        Error("mode " + params + final);
      }
    } else if (final == 'm') {
      pen_.ApplySgr(params);
    } else if (final == 'H') {
      // Positions on the wire count from 1: "1;7" becomes row 0, column 6. One off the screen is
      // recorded, then clamped so that later writes stay inside the grid.
      y_ = arg(0, 1) - 1;
      x_ = arg(1, 1) - 1;
      if (x_ >= w_ || y_ >= h_) Error("cursor moved off the screen");
      x_ = std::min(x_, w_ - 1);
      y_ = std::min(y_, h_ - 1);
    } else if (final == 'C') {
      // Relative moves stop at the edge without an error. From column 1 on a 60-column screen, a
      // move by 48 lands on column 49.
      x_ = std::min(x_ + arg(0, 1), w_ - 1);
    } else if (final == 'D') {
      x_ = std::max(x_ - arg(0, 1), 0);
    } else if (final == 'K' && arg(0, 0) == 0) {
      // If the cursor stands on a right half, the left half lies outside the erased range and has
      // to be blanked separately.
      FixWideAt(x_);
      for (int x = x_; x < w_; ++x) Ref(x, y_) = Blank();
    } else if (final == 'J' && arg(0, 0) == 2) {
      for (auto& c : cells_) c = Blank();
    } else {
      Error(std::string("sequence ") + params + final);
    }
    return k + 1;
  }

  VCell Blank() const {
    // Only the background carries over; the other attributes stay at their defaults.
    VCell c;
    c.pen.bg = pen_.bg;  // erasing fills with the current background
    return c;
  }

  // Writing over half of a wide character erases the other half.
  void FixWideAt(int x) {
    if (x < 0 || x >= w_) return;
    // Only the neighbour is blanked here; the cell at x is left for the caller to overwrite.
    if (Ref(x, y_).width == 0 && x > 0) Ref(x - 1, y_) = VCell{};
    if (Ref(x, y_).width == 2 && x + 1 < w_) Ref(x + 1, y_) = VCell{};
  }

  size_t Text(std::string_view s, size_t i) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      Error("invalid UTF-8 written");
      return i + 1;
    }
    const std::string bytes(s.substr(i, static_cast<size_t>(n)));
    const int w = std::max(0, utf8proc_charwidth(cp));
    if (w == 0) {
      // A mark joins the last character written, not the cell left of the cursor: after a write in
      // the last column the cursor is still on that character.
      if (lastX_ < 0) {
        Error("mark with nothing to join");
      } else {
        Ref(lastX_, lastY_).text += bytes;
      }
      return i + static_cast<size_t>(n);
    }
    // Text that does not fit is dropped and the cursor stays. A wide character at column 9 of 10
    // needs 11 columns, so it ends up here.
    if (x_ + w > w_) {
      Error("text written past the right edge");
      return i + static_cast<size_t>(n);
    }
    FixWideAt(x_);
    // The second column may hold the left half of another wide character: writing at columns 1 and
    // 2 over one at 2 and 3 must blank column 3.
    if (w == 2) FixWideAt(x_ + 1);
    Ref(x_, y_) = VCell{bytes, w, pen_};
    if (w == 2) Ref(x_ + 1, y_) = VCell{"", 0, pen_};
    lastX_ = x_;
    lastY_ = y_;
    x_ = std::min(x_ + w, w_ - 1);  // no autowrap: the cursor stays in the last column
    return i + static_cast<size_t>(n);
  }

  int w_, h_;
  int x_ = 0, y_ = 0;
  // Negative until a first character is written, which tells Text that a mark has nothing to join.
  int lastX_ = -1, lastY_ = -1;
  Pen pen_;
  bool sync_ = false;
  int bells_ = 0;
  std::vector<VCell> cells_;
  std::vector<std::string> errors_;
};

}  // namespace tui::testing
