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
constexpr std::size_t kNameMax = 21, kNameKeep = 20;
constexpr std::size_t kDescMax = 29, kDescKeep = 28;
constexpr int64_t kDividerMax = 80;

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

// Appends text and then spaces up to `width` code points; longer text is kept whole.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t points = base::CodePoints(text);
  out += text;
  if (points < width) out.append(width - points, ' ');
}

// A terminal reports its size in 16 bits; a larger value cannot be real.
int cells(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, USHRT_MAX));
}

// Adds one section, rendered and centred, followed by the line break of the join.
void addSection(std::string& screen, int width, std::string_view rendered) {
  screen += style::PlaceHorizontal(width, rendered);
  screen += '\n';
}

}  // namespace

std::string Model::View() const {
  // A negative width cannot come from the terminal; treat it as no size known yet.
  if (width <= 0) return "Loading...";
  const int w = cells(width);
  const base::LocalFields nowParts = base::LocalFieldsAt(now, zone);

  std::string screen;
  screen.reserve(16 * 1024);
  std::string line;
  line.reserve(256);

  const style::Style& clockStyle =
      firingAlarm && firingBlink ? theme.ClockAlarmStyle : theme.ClockStyle;
  addSection(screen, w,
             clockStyle.Render(RenderBigClock(now, zone, settings.BlinkOnMs, settings.BlinkOffMs,
                                              settings.ShowSeconds)));
  addSection(screen, w, "");

  appendDate(line, nowParts);
  addSection(screen, w, theme.StatusStyle.Render(line));

  line.clear();
  if (clientMode) {
    line += "[Client: ";
    line += base::Printable(settings.ServerURL);
    line += ']';
  } else {
    line += "[Local]";
  }
  addSection(screen, w, theme.HelpStyle.Render(line));

  if (snoozeUntil != WallTime{} && now < snoozeUntil) {
    line.assign("[Snoozing ");
    line += base::Printable(snoozeName);
    line += " until ";
    appendHMS(line, base::LocalFieldsAt(snoozeUntil, zone));
    line += ']';
    addSection(screen, w, theme.AlarmFiringStyle.Render(line));
  }

  if (firingAlarm) {
    addSection(screen, w, "");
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
    addSection(screen, w, theme.AlarmFiringStyle.Render(line));
  }

  addSection(screen, w, "");
  line.clear();
  for (int64_t i = 0, n = std::min(width, kDividerMax); i < n; ++i) line += "─";
  addSection(screen, w, theme.DividerStyle.Render(line));
  addSection(screen, w, "");

  if (mode == modeConfig && config) {
    addSection(screen, w, config->View(theme));
  } else if (mode == modeForm && form) {
    addSection(screen, w, form->View(theme));
  } else {
    addSection(screen, w, renderAlarmList());
  }

  if (!statusMsg.empty()) {
    addSection(screen, w, "");
    addSection(screen, w, theme.StatusStyle.Render(base::Printable(statusMsg)));
  }
  addSection(screen, w, "");
  screen += style::PlaceHorizontal(w, renderHelp());

  return style::Place(w, cells(height), screen);
}

std::string Model::renderAlarmList() const {
  if (alarms.empty()) return theme.StatusStyle.Render(kEmptyList);

  std::string out;
  out.reserve(256 * (alarms.size() + 3));
  out += theme.TitleStyle.Render(kTitle);
  out.append(kListWidth - kTitle.size(), ' ');
  out += "\n\n";

  std::string row, scratch;
  row.reserve(256);
  row.assign(6, ' ');
  appendPadded(row, "Time/Trigger", kTimeCol);
  row += ' ';
  appendPadded(row, "Name", kNameCol);
  row += ' ';
  appendPadded(row, "Description", kDescCol);
  out += theme.ColumnHeaderStyle.Render(row);

  for (std::size_t i = 0; i < alarms.size(); ++i) {
    const db::Alarm& a = alarms[i];
    // A cursor beyond the end (after the list shrank) marks no row.
    const bool selected = cursor >= 0 && static_cast<uint64_t>(cursor) == i;
    const style::Style& st = selected    ? theme.AlarmSelectedStyle
                             : a.Enabled ? theme.AlarmEnabledStyle
                                         : theme.AlarmDisabledStyle;
    // An enabled alarm that can never ring is marked in the alarm colour; the
    // rest of its row keeps the row's style.
    const bool never = a.Enabled && neverRings(a, now);
    row.assign(selected ? "▸ " : "  ");
    out += '\n';
    if (never) {
      out += st.Render(row);
      out += theme.AlarmNeverStyle.Render(" ! ");
      row.clear();
    } else {
      row += a.Enabled ? " ● " : " ○ ";
    }
    row += ' ';
    // Replace control characters first, so that shortening and padding see what is drawn.
    appendPadded(row, shown(a.Trigger == "once" ? a.Time : a.Trigger, scratch), kTimeCol);
    row += ' ';
    appendPadded(row, shortenBytes(shown(a.Name, scratch), kNameMax, kNameKeep), kNameCol);
    row += ' ';
    appendPadded(row, shortenBytes(shown(a.Description, scratch), kDescMax, kDescKeep), kDescCol);
    out += st.Render(row);
  }
  return out;
}

std::string Model::renderHelp() const {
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
