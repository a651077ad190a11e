#pragma once
// The screen's column of sections fitted to the terminal. A column that fits is
// placed as it always was; a taller one gives up, in this order, the empty lines
// between sections, the big clock face (for its one-line form), and last the
// rows of the main content, which then scrolls around the lines that must stay
// in view. Fixed sections (status, error, help, firing) are never cut.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "style/style.hpp"

namespace ui {

// The main content as lines: `head` lines at the top that stay while there is
// room (titles, the column header), then the lines that scroll, then from
// `tailFrom` on lines that never scroll (a form's error line; an empty one there
// is given up with the other empty lines).
//
// A long list need not draw the lines it will not show: `drawnRows` lines drawn
// by `drawRow` on demand then stand right after the `head` lines of `lines`, and
// every index below (head, tailFrom, the anchors) counts them. None of them may
// take more cells than the widest line of `lines`, so that the block's width is
// known without drawing them.
struct ScrollBlock {
  std::vector<std::string> lines;
  std::size_t head = 0;
  std::size_t tailFrom = 0;
  // The lines that must be in view; the last one above all.
  std::size_t anchorFirst = 0;
  std::size_t anchorLast = 0;
  std::size_t drawnRows = 0;
  std::function<std::string(std::size_t)> drawRow;

  std::size_t size() const { return lines.size() + drawnRows; }
  // Line i, drawn if it is one of the drawn rows.
  std::string line(std::size_t i) const;
  std::string joined() const;
};

// Which lines of `count` scrolling ones show in `rows` rows, and whether the
// "↑ N more" and "↓ N more" lines are drawn around them.
struct Window {
  std::size_t start = 0, end = 0;
  bool marks = false;
};
Window WindowAround(std::size_t count, std::size_t rows, std::size_t anchorFirst,
                    std::size_t anchorLast);

// Lines placed on the screen, and the cells each takes.
struct PlacedLines {
  std::vector<std::string> lines;
  std::vector<int> widths;
  int widest = 0;  // of the lines cut to the width, before centring
};

// The sections of the last screen as placed: most of them are the same from one
// frame to the next (the clock changes, the list and the help do not). Holds only
// what the last screen used. A cache: placing without it gives the same screen.
class PlacedSections {
 public:
  // `text` cut to `width` and centred, as lines; centred only if the widest of
  // them and `alongside` (lines of the same block placed apart) is narrower than `width`.
  const PlacedLines& Lines(int width, const std::string& text, int alongside = 0);
  // Forgets what the screen just placed did not use.
  void Sweep();

 private:
  struct Entry {
    int width;
    int alongside;
    std::string text;
    PlacedLines placed;
    bool used;
  };
  std::deque<Entry> entries_;  // a deque: what Lines returned stays put while more are added
};

class ScreenColumn {
 public:
  // A section that is never cut.
  void fixed(std::string rendered);
  // An empty line between sections.
  void spacer();
  // The clock: its face, and the one line that stands for it when rows are short.
  void clock(std::string face, std::string oneLine);
  void content(ScrollBlock block);

  // The whole screen, `width` cells by `height` rows; `more` styles the lines
  // that say how much of the content is out of view.
  // With `memo`, sections placed for the last screen are taken from there.
  std::string place(int width, int height, const style::Style& more,
                    PlacedSections* memo = nullptr) const;

 private:
  enum class Kind { Fixed, Spacer, Clock, Content };
  struct Section {
    Kind kind;
    std::string text;     // rendered; the face for the clock
    std::string oneLine;  // the clock's one-line form
  };
  std::vector<Section> sections_;
  ScrollBlock block_;
};

}  // namespace ui
