// An 80x24 terminal, as most start: every part of a screen that does not fit
// can still be reached, text in any script goes in and lines up, and ctrl+z
// hands the terminal back to the shell until "fg".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"
#include "style/style.hpp"

namespace {

using e2e::Tmux;
using lumo_e2e::Has;
using lumo_e2e::LineWith;
using lumo_e2e::Sql;

constexpr int kWidth = 80, kHeight = 24;

// The cell at which `text` starts in `line`.
int CellOf(const std::string& line, std::string_view text) {
  const auto at = line.find(text);
  return at == std::string::npos ? -1 : style::Width(line.substr(0, at));
}

TEST(LumoFit, SettingsLastFieldAndErrorLineAreReachable) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  lumo_e2e::StartLumo(t, {}, kWidth, kHeight);
  t.SendKeys({"c"});
  ASSERT_TRUE(t.WaitFor("Snooze (min): 5█")) << t.Capture();
  t.SendKeys({"Tab", "Tab", "Tab", "Tab", "Tab"});
  t.SendText("zz");
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor("  Error: Clock color must be hex like #00FF88")) << t.Capture();
  // Up from the first field wraps to the last one, at the bottom of the form.
  t.SendKeys({"Up", "Up", "Up", "Up", "Up", "Up"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, "Script path: █") && Has(s, "─── Hooks ───") && Has(s, "↑ ") &&
           Has(s, "  Error: Clock color must be hex like #00FF88") && Has(s, lumo_e2e::kFormHelp);
  })) << t.Capture();
  EXPECT_EQ(Sql(t, "SELECT value FROM settings WHERE key = 'color_clock'"), "");
}

TEST(LumoFit, LastOfSixtyAlarmsIsShownAfterG) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  std::string insert = "INSERT INTO alarms (name, description, time, trigger, sound_path) VALUES ";
  for (int i = 0; i < 60; ++i) {
    insert += fmt::format("{}('Alarm {:02d}', '', '{:02d}:{:02d}', 'once', 'default')",
                          i ? ", " : "", i, i / 6 + 5, i % 6 * 10);
  }
  Sql(t, insert);
  lumo_e2e::StartLumo(t, {}, kWidth, kHeight);
  ASSERT_TRUE(t.WaitFor("Alarm 00")) << t.Capture();
  EXPECT_TRUE(Has(t.Capture(), "↓ ")) << t.Capture();
  t.SendKeys({"G"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(LineWith(s, "▸"), "Alarm 59") && Has(s, "↑ ") && Has(s, lumo_e2e::kListHelp);
  })) << t.Capture();
  // The key acts on the row shown under the mark.
  t.SendKeys({"d"});
  EXPECT_TRUE(t.WaitFor("Delete 'Alarm 59'? (y/n)")) << t.Capture();
}

TEST(LumoFit, AnyTextTypedOrPastedIsStoredAndListedInColumns) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  Sql(t,
      "INSERT INTO alarms (name, description, time, trigger, sound_path) "
      "VALUES ('Plain', 'plain text', '06:00', 'once', 'default')");
  lumo_e2e::StartLumo(t, {}, kWidth, kHeight);
  ASSERT_TRUE(t.WaitFor("Plain")) << t.Capture();
  t.SendKeys({"a"});
  ASSERT_TRUE(t.WaitFor("Add Alarm")) << t.Capture();
  t.SendText("Café ☕ 日本語");
  t.SendKeys({"Tab"});
  t.Paste("Café ☕ 日本語\nsecond line");
  t.SendKeys({"Tab"});
  t.SendText("07:45");
  t.SendKeys({"Tab", "C-u"});
  t.Paste("*/15 9-17 * * 1-5,6");
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Alarm created")) << t.Capture();
  EXPECT_EQ(Sql(t,
                "SELECT name || '|' || description || '|' || trigger FROM alarms "
                "WHERE name <> 'Plain'"),
            "Café ☕ 日本語|Café ☕ 日本語 second line|*/15 9-17 * * 1-5,6");

  // Both rows keep the header's columns, the long trigger cut with "~".
  const std::string s = t.Capture();
  const std::string header = LineWith(s, "Time/Trigger");
  const std::string plain = LineWith(s, "Plain");
  const std::string wide = LineWith(s, "日本語 ");
  ASSERT_FALSE(wide.empty()) << s;
  EXPECT_TRUE(Has(wide, "*/15 9-17 * * 1-5~ Café")) << s;
  EXPECT_EQ(CellOf(wide, "Café"), CellOf(header, "Name")) << s;
  EXPECT_EQ(CellOf(plain, "Plain"), CellOf(header, "Name")) << s;
  EXPECT_EQ(CellOf(wide, "Café ☕ 日本語 second"), CellOf(header, "Description")) << s;
  EXPECT_EQ(CellOf(plain, "plain text"), CellOf(header, "Description")) << s;
}

TEST(LumoFit, CtrlZSuspendsAndFgRedrawsInAnInteractiveShell) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  ASSERT_TRUE(
      t.Start({"bash", "--norc", "--noprofile", "-i"}, {{"PS1", "shell$ "}}, kWidth, kHeight));
  ASSERT_TRUE(t.WaitFor("shell$ ")) << t.Capture();
  t.SendText(std::string("'") + LUMO_BINARY + "'");
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor(lumo_e2e::kListHelp)) << t.Capture();
  t.SendKeys({"a"});
  ASSERT_TRUE(t.WaitFor("Add Alarm")) << t.Capture();
  t.SendText("Nap");

  t.SendKeys({"C-z"});
  ASSERT_TRUE(t.WaitFor("Stopped")) << t.Capture();
  EXPECT_EQ(t.PaneVar("#{alternate_on}"), "0");
  t.SendText("fg");
  t.SendKeys({"Enter"});
  // The whole screen is back, the form as it was, and keys work.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, "Name: Nap█") && Has(s, lumo_e2e::kFormHelp) && Has(s, "[Local]");
  })) << t.Capture();
  EXPECT_EQ(t.PaneVar("#{alternate_on}"), "1");
  t.SendKeys({"Tab", "Tab"});
  t.SendText("13:45");
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Alarm created")) << t.Capture();
  EXPECT_EQ(Sql(t, "SELECT name || ' ' || time FROM alarms"), "Nap 13:45");
  t.SendKeys({"q"});
  EXPECT_TRUE(t.WaitFor([](const std::string& s) { return !Has(s, lumo_e2e::kListHelp); }))
      << t.Capture();
  t.SendText("exit");
  t.SendKeys({"Enter"});
}

}  // namespace
