#pragma once
// The screens and terminal sizes the fitting tests walk: lists of 0, 5 and 60
// alarms, both forms with an error showing, and a firing alarm.

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "model_fixture.hpp"
#include "ui/config.hpp"
#include "ui/form.hpp"

namespace uitest {

struct TermSize {
  int w, h;
};
inline constexpr std::array<TermSize, 5> kSizes = {
    {{80, 24}, {100, 40}, {60, 20}, {40, 12}, {200, 60}}};

enum class Screen { list0, list5, list60, alarmForm, settingsForm, firing };
inline constexpr std::array<Screen, 6> kScreens = {Screen::list0,        Screen::list5,
                                                   Screen::list60,       Screen::alarmForm,
                                                   Screen::settingsForm, Screen::firing};

inline std::string_view screenName(Screen s) {
  switch (s) {
    case Screen::list0:
      return "list0";
    case Screen::list5:
      return "list5";
    case Screen::list60:
      return "list60";
    case Screen::alarmForm:
      return "alarm_form";
    case Screen::settingsForm:
      return "settings_form";
    case Screen::firing:
      return "firing";
  }
  return "?";
}

inline std::string goldenName(Screen s, TermSize size) {
  return fmt::format("{}_{}x{}.txt", screenName(s), size.w, size.h);
}

class FitScreens : public ModelTest {
 protected:
  // Builds the screen through the keys a user would press, in a terminal of this size.
  void Build(Screen s, TermSize size) {
    store.Clear();
    const int count = s == Screen::list0 ? 0 : s == Screen::list60 ? 60 : 5;
    for (int i = 0; i < count; ++i) {
      auto a = MakeAlarm(fmt::format("Alarm {:02d}", i),
                         fmt::format("{:02d}:{:02d}", 5 + i / 6, i % 6 * 10),
                         i % 4 == 3 ? "30 7 * * 1-5" : "once");
      a.Description = i % 3 == 0 ? "" : "Take pills";
      a.Enabled = i % 5 != 4;
      store.Add(a);
    }
    Make();
    Refresh();
    Send(ui::tickMsg{At(7, 5, 9)});
    Send(tui::WindowSizeMsg{size.w, size.h});
    switch (s) {
      case Screen::list0:
        break;
      case Screen::list5:
        Key("j");
        Key("j");
        break;
      case Screen::list60:
        Key("G");
        Say("Alarm created");
        break;
      case Screen::alarmForm:
        Key("e");
        for (int i = 0; i < 3; ++i) Key("tab");
        Key("ctrl+u");
        Key("x");
        Key("enter");  // "Invalid cron expression: ..."
        break;
      case Screen::settingsForm:
        Key("c");
        for (int i = 0; i < 5; ++i) Key("tab");
        Key("x");
        Key("enter");  // "Clock color must be hex like #00FF88"
        for (int i = 5; i < 16; ++i) Key("tab");
        break;
      case Screen::firing: {
        auto a = MakeAlarm("Wake up", "07:05");
        a.Description = "Take pills";
        // Snoozed twice; the status line is quiet again.
        Fire(a);
        Key("s");
        Send(ui::snoozeFireMsg{a});
        Key("s");
        Send(ui::snoozeFireMsg{a});
        Say("");
        break;
      }
    }
  }
};

}  // namespace uitest
