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

// A section cut to the width and centred, as lines.
std::vector<std::string> placed(int width, const std::string& text) {
  return splitLines(style::PlaceHorizontal(width, style::FitWidth(text, width)));
}

bool blank(const std::string& line) {
  return line.find_first_not_of(' ') == std::string::npos;
}

}  // namespace

std::string ScrollBlock::joined() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Window windowAround(std::size_t count, std::size_t rows, std::size_t anchorFirst,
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
  sections_.push_back({Kind::fixed, std::move(rendered), {}});
}

void ScreenColumn::spacer() {
  sections_.push_back({Kind::spacer, {}, {}});
}

void ScreenColumn::clock(std::string face, std::string oneLine) {
  sections_.push_back({Kind::clock, std::move(face), std::move(oneLine)});
}

void ScreenColumn::content(ScrollBlock block) {
  block_ = std::move(block);
  block_.tailFrom = std::min(block_.tailFrom, block_.lines.size());
  block_.head = std::min(block_.head, block_.tailFrom);
  sections_.push_back({Kind::content, {}, {}});
}

const std::vector<std::string>& PlacedSections::Lines(int width, const std::string& text) {
  for (Entry& e : entries_) {
    if (e.width == width && e.text == text) {
      e.used = true;
      return e.lines;
    }
  }
  return entries_.emplace_back(Entry{width, text, placed(width, text), true}).lines;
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
  static const std::vector<std::string> kNone;
  std::vector<const std::vector<std::string>*> full(sections_.size(), &kNone),
      small(sections_.size(), &kNone);
  std::vector<std::string> block;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (s.kind == Kind::content) {
      block = sections.Lines(width, block_.joined());
      block.resize(block_.lines.size());  // the same lines, whatever the block held
    } else {
      full[i] = &sections.Lines(width, s.text);
      if (s.kind == Kind::clock) small[i] = &sections.Lines(width, s.oneLine);
    }
  }
  std::size_t tailBlank = 0;
  for (std::size_t i = block_.tailFrom; i < block.size(); ++i) tailBlank += blank(block[i]);

  auto rows = [&](bool spacers, bool bigClock) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      switch (sections_[i].kind) {
        case Kind::spacer:
          n += spacers;
          break;
        case Kind::clock:
          n += bigClock ? full[i]->size() : small[i]->size();
          break;
        case Kind::content:
          n += block.size() - (spacers ? 0 : tailBlank);
          break;
        case Kind::fixed:
          n += full[i]->size();
          break;
      }
    }
    return n;
  };
  const auto h = static_cast<std::size_t>(std::max(height, 0));
  const bool spacers = rows(true, true) <= h;
  const bool bigClock = spacers || rows(false, true) <= h;
  const bool scroll = !bigClock && rows(false, false) > h;

  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& lines) {
    out.insert(out.end(), lines.begin(), lines.end());
  };
  auto addTail = [&] {
    for (std::size_t i = block_.tailFrom; i < block.size(); ++i)
      if (spacers || !blank(block[i])) out.push_back(block[i]);
  };
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    switch (sections_[i].kind) {
      case Kind::spacer:
        if (spacers) add(*full[i]);
        break;
      case Kind::clock:
        add(bigClock ? *full[i] : *small[i]);
        break;
      case Kind::fixed:
        add(*full[i]);
        break;
      case Kind::content:
        if (!scroll) {
          out.insert(out.end(), block.begin(), block.begin() + block_.tailFrom);
          addTail();
          break;
        }
        {
          const std::size_t tailRows = block.size() - block_.tailFrom - tailBlank;
          const std::size_t others = rows(false, false) - block.size() + tailBlank;
          const std::size_t room = h > others + tailRows ? h - others - tailRows : 0;
          // The titles stay while they leave room for a line and its two marks.
          const std::size_t head = room >= block_.head + 3 ? block_.head : 0;
          const std::size_t count = block_.tailFrom - head;
          auto local = [&](std::size_t line) { return line > head ? line - head : 0; };
          const Window win =
              windowAround(count, room - head, local(block_.anchorFirst), local(block_.anchorLast));
          out.insert(out.end(), block.begin(), block.begin() + head);
          if (win.marks && win.start > 0)
            add(placed(width, more.Render(fmt::format("↑ {} more", win.start))));
          out.insert(out.end(), block.begin() + head + win.start, block.begin() + head + win.end);
          if (win.marks && win.end < count)
            add(placed(width, more.Render(fmt::format("↓ {} more", count - win.end))));
          addTail();
        }
        break;
    }
  }
  if (memo != nullptr) memo->Sweep();
  std::size_t size = out.size();
  for (const auto& line : out) size += line.size();
  std::string screen;
  screen.reserve(size);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) screen += '\n';
    screen += out[i];
  }
  return style::Place(width, height, screen);
}

}  // namespace ui
