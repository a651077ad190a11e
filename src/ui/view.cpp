// The main screen: clock, date, mode tag, firing state, the list or a form, status and help.

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/timezone.hpp"
#include "scheduler/ring_text.hpp"
#include "style/style.hpp"
#include "ui/config.hpp"
#include "ui/form.hpp"
#include "ui/layout.hpp"
#include "ui/model.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace ui {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The list's columns; they do not follow the terminal's width.
constexpr std::size_t kTimeCol = 18;
constexpr std::size_t kNameCol = 22;
constexpr std::size_t kDescCol = 30;
constexpr std::size_t kListWidth = 76;
constexpr std::size_t kTimeKeep = kTimeCol - 1;
constexpr std::size_t kNameMax = 21, kNameKeep = 20;
constexpr std::size_t kDescMax = 29, kDescKeep = 28;
constexpr int64_t kDividerMax = 80;
// Widths of the big clock face with and without seconds.
constexpr int kFaceWithSeconds = 70;
constexpr int kFaceWidth = 44;

constexpr std::string_view kEmptyList = "No alarms. Press 'a' to add one.";
constexpr std::string_view kTitle = "Alarms";
constexpr std::string_view kHelpForm =
    "Tab: next field  Shift+Tab: prev field  Enter: save  Esc: cancel";
constexpr std::string_view kHelpConfirm = "y: confirm delete  n: cancel";
constexpr std::string_view kHelpList =
    "j/k: navigate  a: add  e: edit  d: delete  space: toggle  c: config  q: quit";

// "Friday, 07 March 2025".
void appendDate(std::string& out, const base::LocalFields& p) {
  const unsigned wd = p.weekday.c_encoding();
  const unsigned month = static_cast<unsigned>(p.date.month());
  out += wd < kWeekdays.size() ? kWeekdays[wd] : std::string_view("?");
  out += ", ";
  fmt::format_to(std::back_inserter(out), "{:02d} ", static_cast<unsigned>(p.date.day()));
  out += month >= 1 && month <= 12 ? kMonths[month - 1] : std::string_view("?");
  fmt::format_to(std::back_inserter(out), " {:04d}", static_cast<int>(p.date.year()));
}

// The clock as plain digits: "07:30" or "07:30:15".
void hhmm(const base::LocalFields& p, bool seconds, std::string& out) {
  out.clear();
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", p.time.hours().count(),
                 p.time.minutes().count());
  if (seconds) fmt::format_to(std::back_inserter(out), ":{:02d}", p.time.seconds().count());
}

void appendHMS(std::string& out, const base::LocalFields& p) {
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}:{:02d}", p.time.hours().count(),
                 p.time.minutes().count(), p.time.seconds().count());
}

// Stored text as it may be drawn: control characters made visible. Plain printable ASCII,
// by far the usual case, is passed through without a copy.
std::string_view shown(std::string_view text, std::string& scratch) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      scratch = base::Printable(text);
      return scratch;
    }
  }
  return text;
}

// Appends text and then spaces up to `width` cells; longer text is kept whole.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  const auto cells = static_cast<std::size_t>(style::Width(text));
  out += text;
  if (cells < width) out.append(width - cells, ' ');
}

// A terminal reports its size in 16 bits; a larger value cannot be real.
int cells(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, USHRT_MAX));
}

// Row i of the list.
std::string alarmRow(const ModelState& m, std::size_t i) {
  const db::Alarm& a = m.alarms[i];
  const Theme& theme = m.theme;
  const bool selected = m.cursor >= 0 && static_cast<uint64_t>(m.cursor) == i;
  const style::Style& st = selected    ? theme.AlarmSelectedStyle
                           : a.Enabled ? theme.AlarmEnabledStyle
                                       : theme.AlarmDisabledStyle;
  // An enabled alarm that can never ring is marked in the alarm colour; the
  // rest of its row keeps the row's style.
  const bool never = a.Enabled && m.neverRings(a, m.now);
  std::string line, row, scratch;
  row.reserve(128);
  row.assign(selected ? "▸ " : "  ");
  if (never) {
    line += st.Render(row);
    line += theme.AlarmNeverStyle.Render(" ! ");
    row.clear();
  } else {
    row += a.Enabled ? " ● " : " ○ ";
  }
  row += ' ';
  // Replace control characters first, so that shortening and padding see what is drawn.
  // Every column is cut to its width, so that rows keep their columns.
  appendPadded(
      row,
      ShortenCells(shown(a.Trigger == "once" ? a.Time : a.Trigger, scratch), kTimeCol, kTimeKeep),
      kTimeCol);
  row += ' ';
  appendPadded(row, ShortenCells(shown(a.Name, scratch), kNameMax, kNameKeep), kNameCol);
  row += ' ';
  appendPadded(row, ShortenCells(shown(a.Description, scratch), kDescMax, kDescKeep), kDescCol);
  line += st.Render(row);
  return line;
}

}  // namespace

std::string ModelState::View() const {
  // A negative width cannot come from the terminal; treat it as no size known yet.
  if (width <= 0) return "Loading...";
  const int w = cells(width);
  const base::LocalFields nowParts = base::LocalFieldsAt(now, zone);

  ScreenColumn column;
  std::string line;
  line.reserve(256);

  const style::Style& clockStyle =
      firingAlarm && firingBlink ? theme.ClockAlarmStyle : theme.ClockStyle;
  // The face leaves out the seconds where they would not fit, and gives way to
  // plain digits where even that does not.
  const bool seconds = settings.ShowSeconds && w >= kFaceWithSeconds;
  hhmm(nowParts, settings.ShowSeconds, line);
  if (w >= kFaceWidth) {
    column.clock(clockStyle.Render(
                     RenderBigClock(now, zone, settings.BlinkOnMs, settings.BlinkOffMs, seconds)),
                 clockStyle.Render(line));
  } else {
    column.fixed(clockStyle.Render(line));
  }
  column.spacer();

  line.clear();
  appendDate(line, nowParts);
  column.fixed(theme.StatusStyle.Render(line));

  // The address in use, which a saved change replaces only at the next start;
  // the host's own error text may hold anything, so both are made printable.
  line = base::Printable(ModeTag(clientMode, startSettings.ServerURL, link));
  column.fixed(theme.HelpStyle.Render(line));

  if (snoozeUntil != WallTime{} && now < snoozeUntil) {
    line.assign("[Snoozing ");
    line += base::Printable(snoozeName);
    line += " until ";
    appendHMS(line, base::LocalFieldsAt(snoozeUntil, zone));
    line += ']';
    column.fixed(theme.AlarmFiringStyle.Render(line));
  }

  if (firingAlarm) {
    column.spacer();
    line.assign("ALARM: ");
    line += base::Printable(firingAlarm->Name);
    if (!firingAlarm->Description.empty()) {
      line += '\n';
      line += base::Printable(firingAlarm->Description);
    }
    if (snoozeCount > 0)
      fmt::format_to(std::back_inserter(line), "\n(snoozed {} time(s))", snoozeCount);
    fmt::format_to(std::back_inserter(line), "\n\n[Enter/Space/d] Dismiss  [s] Snooze {}min",
                   settings.SnoozeMinutes);
    column.fixed(theme.AlarmFiringStyle.Render(line));
  }

  column.spacer();
  line.clear();
  for (int64_t i = 0, n = std::min(width, kDividerMax); i < n; ++i) line += "─";
  column.fixed(theme.DividerStyle.Render(line));
  column.spacer();

  if (mode == modeConfig && config) {
    column.content(config->Block(theme));
  } else if (mode == modeForm && form) {
    column.content(form->Block(theme));
  } else {
    column.content(alarmListBlock());
  }

  if (!statusMsg.empty()) {
    column.spacer();
    column.fixed(theme.StatusStyle.Render(base::Printable(statusMsg)));
  }
  column.spacer();
  column.fixed(renderHelp());

  return column.place(w, cells(height), theme.HelpStyle, &placedSections);
}

std::string ModelState::renderAlarmList() const {
  return alarmListBlock().joined();
}

ScrollBlock ModelState::alarmListBlock() const {
  ScrollBlock block;
  if (alarms.empty()) {
    block.lines.push_back(theme.StatusStyle.Render(kEmptyList));
    block.tailFrom = 1;
    return block;
  }
  std::string title = theme.TitleStyle.Render(kTitle);
  title.append(kListWidth - kTitle.size(), ' ');
  block.lines.push_back(std::move(title));
  block.lines.emplace_back();

  std::string row;
  row.assign(6, ' ');
  appendPadded(row, "Time/Trigger", kTimeCol);
  row += ' ';
  appendPadded(row, "Name", kNameCol);
  row += ' ';
  appendPadded(row, "Description", kDescCol);
  block.lines.push_back(theme.ColumnHeaderStyle.Render(row));
  block.head = block.lines.size();

  // Only the rows in view are drawn. Each takes as many cells as the header:
  // every column is cut to its width and padded to it.
  block.drawnRows = alarms.size();
  block.drawRow = [this](std::size_t i) { return alarmRow(*this, i); };
  block.tailFrom = block.head + alarms.size();
  // A cursor beyond the end (after the list shrank) marks no row.
  if (cursor >= 0 && static_cast<uint64_t>(cursor) < alarms.size())
    block.anchorFirst = block.anchorLast = block.head + static_cast<std::size_t>(cursor);
  return block;
}

std::string ModelState::renderHelp() const {
  switch (mode) {
    case modeForm:
    case modeConfig:
      return theme.HelpStyle.Render(kHelpForm);
    case modeConfirmDelete:
      return theme.HelpStyle.Render(kHelpConfirm);
    default:
      return theme.HelpStyle.Render(kHelpList);
  }
}

}  // namespace ui
