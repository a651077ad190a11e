#pragma once
// The theme (the styles of the screens) and the big block-character clock face.

#include <chrono>
#include <cstdint>
#include <string>

#include <date/tz.h>

#include "base/timezone.hpp"

#include "db/settings.hpp"
#include "style/style.hpp"

namespace ui {

// The styles the screens draw with. A value: the Model owns the one in force and
// hands it to every view.
struct Theme {
  using Style = style::Style;

  Style ClockStyle = Style{}.Foreground("#00FF88").Bold();
  Style ClockAlarmStyle = Style{}.Foreground("#FF4444").Bold();
  Style AlarmEnabledStyle = Style{}.Foreground("#00FF88");
  Style AlarmDisabledStyle = Style{}.Foreground("#666666");
  Style AlarmSelectedStyle = Style{}.Foreground("#FFFF00").Bold();
  Style StatusStyle = Style{}.Foreground("#888888");
  Style HelpStyle = Style{}.Foreground("#555555");
  Style AlarmFiringStyle = Style{}.Foreground("#FF0000").Bold().Blink();
  Style FormLabelStyle = Style{}.Foreground("#AAAAAA");
  Style FormActiveStyle = Style{}.Foreground("#00FF88").Bold();
  Style FormErrorStyle = Style{}.Foreground("#FF4444");
  Style TitleStyle = Style{}.Foreground("#00FF88").Bold().Underline();
  Style DividerStyle = Style{}.Foreground("#333333");
  Style ColumnHeaderStyle = Style{}.Foreground("#555555");
  // The state mark of an enabled alarm that can never ring.
  Style AlarmNeverStyle = Style{}.Foreground("#FF4444");

  // The built-in styles, with the eight that follow the clock and alarm colours
  // built from those settings (used as stored, even when not a colour).
  static Theme FromSettings(const db::Settings& settings);

  bool operator==(const Theme&) const = default;
};

// Seven lines joined by "\n", no colour. The colon shows during the first blinkOnMs of
// every blinkOnMs + blinkOffMs period counted from the Unix epoch.
std::string RenderBigClock(std::chrono::system_clock::time_point t, const base::Zone& zone,
                           int64_t blinkOnMs, int64_t blinkOffMs, bool showSeconds);

}  // namespace ui
