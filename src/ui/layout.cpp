#include "ui/layout.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace ui {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// A section cut to the width and centred, as lines, and the cells of each. The
// lines are centred one by one, unless one of them (or of `alongside`) fills the width.
PlacedLines placedLines(int width, const std::string& text, int alongside = 0) {
  PlacedLines p;
  p.lines = splitLines(style::FitWidth(text, width));
  p.widths.reserve(p.lines.size());
  for (const auto& line : p.lines) {
    p.widths.push_back(style::Width(line));
    p.widest = std::max(p.widest, p.widths.back());
  }
  if (std::max(p.widest, alongside) >= width) return p;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    const int space = width - p.widths[i];
    const int left = space / 2;
    std::string& line = p.lines[i];
    line.insert(0, static_cast<std::size_t>(left), ' ');
    line.append(static_cast<std::size_t>(space - left), ' ');
    p.widths[i] = width;
  }
  return p;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace

std::string ScrollBlock::line(std::size_t i) const {
  if (i < head) return lines[i];
  if (i - head < drawnRows) return drawRow(i - head);
  return lines[i - drawnRows];
}

std::string ScrollBlock::joined() const {
  if (drawnRows == 0) return joinedLines(lines);
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += '\n';
    out += line(i);
  }
  return out;
}

Window WindowAround(std::size_t count, std::size_t rows, std::size_t anchorFirst,
                    std::size_t anchorLast) {
  if (count <= rows) return {0, count, false};
  anchorLast = std::min(anchorLast, count - 1);
  anchorFirst = std::min(anchorFirst, anchorLast);
  if (rows < 3) {
    // No room for the marks: the last anchor line and what fits above it.
    const std::size_t start = anchorLast + 1 > rows ? anchorLast + 1 - rows : 0;
    return {start, start + rows, false};
  }
  const std::size_t lines = rows - 2;  // with a mark above and below
  if (anchorLast - anchorFirst + 1 > lines) anchorFirst = anchorLast + 1 - lines;
  // The anchor in the middle where the ends allow it, so that the view does not
  // depend on where it was before.
  const std::size_t middle = (anchorFirst + anchorLast) / 2;
  std::size_t start = middle > (lines - 1) / 2 ? middle - (lines - 1) / 2 : 0;
  start = std::min(start, anchorFirst);
  if (anchorLast + 1 > lines) start = std::max(start, anchorLast + 1 - lines);
  if (start == 0) return {0, rows - 1, true};
  if (start + lines >= count) return {count - (rows - 1), count, true};
  return {start, start + lines, true};
}

void ScreenColumn::fixed(std::string rendered) {
  sections_.push_back({Kind::Fixed, std::move(rendered), {}});
}

void ScreenColumn::spacer() {
  sections_.push_back({Kind::Spacer, {}, {}});
}

void ScreenColumn::clock(std::string face, std::string oneLine) {
  sections_.push_back({Kind::Clock, std::move(face), std::move(oneLine)});
}

void ScreenColumn::content(ScrollBlock block) {
  block_ = std::move(block);
  if (!block_.drawRow) block_.drawnRows = 0;
  block_.head = std::min(block_.head, block_.lines.size());
  block_.tailFrom = std::min(block_.tailFrom, block_.size());
  block_.head = std::min(block_.head, block_.tailFrom);
  sections_.push_back({Kind::Content, {}, {}});
}

const PlacedLines& PlacedSections::Lines(int width, const std::string& text, int alongside) {
  for (Entry& e : entries_) {
    if (e.width == width && e.alongside == alongside && e.text == text) {
      e.used = true;
      return e.placed;
    }
  }
  return entries_
      .emplace_back(Entry{width, alongside, text, placedLines(width, text, alongside), true})
      .placed;
}

void PlacedSections::Sweep() {
  std::erase_if(entries_, [](const Entry& e) { return !e.used; });
  for (Entry& e : entries_) e.used = false;
}

std::string ScreenColumn::place(int width, int height, const style::Style& more,
                                PlacedSections* memo) const {
  // Every section cut to the width and centred; the content as one block, so that
  // its lines keep their places relative to each other.
  PlacedSections own;
  PlacedSections& sections = memo != nullptr ? *memo : own;
  static const PlacedLines kNone;
  std::vector<const PlacedLines*> full(sections_.size(), &kNone), small(sections_.size(), &kNone);
  const PlacedLines* placedBlock = &kNone;  // the block's own lines
  const PlacedLines* placedRows = &kNone;   // its drawn rows from firstRow on
  std::size_t firstRow = 0;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (s.kind == Kind::Content) {
      placedBlock = &sections.Lines(width, joinedLines(block_.lines));
    } else {
      full[i] = &sections.Lines(width, s.text);
      if (s.kind == Kind::Clock) small[i] = &sections.Lines(width, s.oneLine);
    }
  }
  // The drawn rows [from, to) that the screen shows, placed as the block's lines are.
  auto placeRows = [&](std::size_t from, std::size_t to) {
    from = std::min(from, block_.drawnRows);
    to = std::clamp(to, from, block_.drawnRows);
    if (from == to) return;
    std::string text;
    for (std::size_t r = from; r < to; ++r) {
      if (r > from) text += '\n';
      text += block_.drawRow(r);
    }
    firstRow = from;
    placedRows = &sections.Lines(width, text, placedBlock->widest);
  };
  // The same lines as the block, whatever placing it made of them.
  const std::size_t blockSize = block_.size();
  auto placedAt = [&](std::size_t i) -> std::pair<const PlacedLines*, std::size_t> {
    if (i < block_.head) return {placedBlock, i};
    if (i - block_.head < block_.drawnRows) return {placedRows, i - block_.head - firstRow};
    return {placedBlock, i - block_.drawnRows};
  };
  auto blockLine = [&](std::size_t i) {
    const auto [p, at] = placedAt(i);
    return at < p->lines.size() ? std::string_view(p->lines[at]) : std::string_view();
  };
  auto blockWidth = [&](std::size_t i) {
    const auto [p, at] = placedAt(i);
    return at < p->widths.size() ? p->widths[at] : 0;
  };
  std::size_t tailBlank = 0;
  for (std::size_t i = block_.tailFrom; i < blockSize; ++i) tailBlank += blank(blockLine(i));

  auto rows = [&](bool spacers, bool bigClock) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      switch (sections_[i].kind) {
        case Kind::Spacer:
          n += spacers;
          break;
        case Kind::Clock:
          n += bigClock ? full[i]->lines.size() : small[i]->lines.size();
          break;
        case Kind::Content:
          n += blockSize - (spacers ? 0 : tailBlank);
          break;
        case Kind::Fixed:
          n += full[i]->lines.size();
          break;
      }
    }
    return n;
  };
  const auto h = static_cast<std::size_t>(std::max(height, 0));
  const bool spacers = rows(true, true) <= h;
  const bool bigClock = spacers || rows(false, true) <= h;
  const bool scroll = !bigClock && rows(false, false) > h;

  // The screen's lines with their widths, measured once when they were placed.
  std::vector<std::string_view> out;
  std::vector<int> widths;
  std::deque<PlacedLines> marks;  // the "more" lines, placed for this screen only
  auto add = [&](const PlacedLines& p) {
    out.insert(out.end(), p.lines.begin(), p.lines.end());
    widths.insert(widths.end(), p.widths.begin(), p.widths.end());
  };
  auto addBlock = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      out.push_back(blockLine(i));
      widths.push_back(blockWidth(i));
    }
  };
  auto addTail = [&] {
    for (std::size_t i = block_.tailFrom; i < blockSize; ++i)
      if (spacers || !blank(blockLine(i))) addBlock(i, i + 1);
  };
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    switch (sections_[i].kind) {
      case Kind::Spacer:
        if (spacers) add(*full[i]);
        break;
      case Kind::Clock:
        add(bigClock ? *full[i] : *small[i]);
        break;
      case Kind::Fixed:
        add(*full[i]);
        break;
      case Kind::Content:
        if (!scroll) {
          placeRows(0, block_.drawnRows);
          addBlock(0, block_.tailFrom);
          addTail();
          break;
        }
        {
          const std::size_t tailRows = blockSize - block_.tailFrom - tailBlank;
          const std::size_t others = rows(false, false) - blockSize + tailBlank;
          const std::size_t room = h > others + tailRows ? h - others - tailRows : 0;
          // The titles stay while they leave room for a line and its two marks.
          const std::size_t head = room >= block_.head + 3 ? block_.head : 0;
          const std::size_t count = block_.tailFrom - head;
          auto local = [&](std::size_t line) { return line > head ? line - head : 0; };
          const Window win =
              WindowAround(count, room - head, local(block_.anchorFirst), local(block_.anchorLast));
          // The lines in view, counted among the drawn rows.
          auto row = [&](std::size_t line) { return line > block_.head ? line - block_.head : 0; };
          placeRows(row(head + win.start), row(head + win.end));
          addBlock(0, head);
          if (win.marks && win.start > 0) {
            add(marks.emplace_back(
                placedLines(width, more.Render(fmt::format("↑ {} more", win.start)))));
          }
          addBlock(head + win.start, head + win.end);
          if (win.marks && win.end < count) {
            add(marks.emplace_back(
                placedLines(width, more.Render(fmt::format("↓ {} more", count - win.end)))));
          }
          addTail();
        }
        break;
    }
  }
  std::size_t size = out.size();
  for (const auto line : out) size += line.size();
  std::string screen;
  screen.reserve(size);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) screen += '\n';
    screen += out[i];
  }
  // An empty column is still one (empty) line.
  if (out.empty()) widths.push_back(0);
  std::string placedScreen = style::PlaceMeasured(width, height, screen, widths);
  // Only now: the lines above point into what the sweep may drop.
  if (memo != nullptr) memo->Sweep();
  return placedScreen;
}

}  // namespace ui
