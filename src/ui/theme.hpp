#pragma once
// The theme (fourteen process-wide styles) and the big block-character clock face.

#include <chrono>
#include <cstdint>
#include <string>

#include <date/tz.h>

#include "style/style.hpp"

namespace ui {

// Built-in values; the seven colour-bound ones are rebuilt by Model::applySettings.
extern style::Style ClockStyle;
extern style::Style ClockAlarmStyle;
extern style::Style AlarmEnabledStyle;
extern style::Style AlarmDisabledStyle;
extern style::Style AlarmSelectedStyle;
extern style::Style StatusStyle;
extern style::Style HelpStyle;
extern style::Style AlarmFiringStyle;
extern style::Style FormLabelStyle;
extern style::Style FormActiveStyle;
extern style::Style FormErrorStyle;
extern style::Style TitleStyle;
extern style::Style DividerStyle;
extern style::Style ColumnHeaderStyle;

// Seven lines joined by "\n", no colour. The colon shows during the first blinkOnMs of
// every blinkOnMs + blinkOffMs period counted from the Unix epoch.
std::string RenderBigClock(std::chrono::system_clock::time_point t, const date::time_zone* zone,
                           int64_t blinkOnMs, int64_t blinkOffMs, bool showSeconds);

}  // namespace ui
