// The alarm form and the settings form in a real terminal: what they store,
// what they refuse, and what the screen shows afterwards.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"

namespace {

using e2e::Tmux;
using lumo_e2e::Has;
using lumo_e2e::LineWith;
using lumo_e2e::Sql;

constexpr char kAlarmColumns[] =
    "SELECT name, description, time, trigger, sound_path, enabled FROM alarms";

void OpenAddForm(const Tmux& t) {
  t.SendKeys({"a"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, "Add Alarm") && Has(s, lumo_e2e::kFormHelp);
  })) << t.Capture();
}

void ExpectError(const Tmux& t, const std::string& message) {
  EXPECT_TRUE(t.WaitFor("  Error: " + message)) << t.Capture();
}

TEST(LumoForms, AddsAOneShotAndACronAlarm) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  lumo_e2e::StartLumo(t);
  ASSERT_TRUE(t.WaitFor("No alarms. Press 'a' to add one.")) << t.Capture();

  OpenAddForm(t);
  {
    const std::string s = t.Capture();
    EXPECT_TRUE(Has(LineWith(s, "Name:"), "Name: █")) << s;
    EXPECT_TRUE(Has(s, "Trigger: once ")) << s;
    EXPECT_TRUE(Has(s, "Sound: default ")) << s;
  }
  // Surrounding blanks are removed on save.
  t.SendText("  Nap  ");
  t.SendKeys({"Tab"});
  t.SendText("after lunch");
  t.SendKeys({"Tab"});
  t.SendText("13:45");
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Alarm created")) << t.Capture();
  EXPECT_TRUE(
      Has(LineWith(t.Capture(), "Nap"), "●  13:45              Nap                    after lunch"))
      << t.Capture();
  EXPECT_EQ(Sql(t, kAlarmColumns), "Nap|after lunch|13:45|once|default|1");

  // A cron alarm needs no time; a sound of blanks is the default sound.
  OpenAddForm(t);
  EXPECT_FALSE(Has(t.Capture(), "Alarm created"));  // opening the form clears the status
  t.SendText("Gym");
  t.SendKeys({"Tab", "Tab", "Tab", "C-u"});
  t.SendText("30 7 * * 1-5");
  t.SendKeys({"Tab"});
  t.SendKeys({"C-u"});
  t.SendText("   ");
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, "Alarm created") && Has(LineWith(s, "Gym"), "30 7 * * 1-5");
  })) << t.Capture();
  const std::string s = t.Capture();
  EXPECT_LT(s.find("Gym"), s.find("Nap")) << s;  // the empty time sorts first
  EXPECT_EQ(Sql(t, std::string(kAlarmColumns) + " WHERE name = 'Gym'"),
            "Gym|||30 7 * * 1-5|default|1");
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM alarms"), "2");
}

TEST(LumoForms, RefusedEntriesKeepTheFormOpenAndEscStoresNothing) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  lumo_e2e::StartLumo(t);
  OpenAddForm(t);

  t.SendKeys({"Enter"});
  ExpectError(t, "Name is required");
  t.SendText("Walk");  // editing a field clears the message
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return !Has(s, "Error:"); })) << t.Capture();

  t.SendKeys({"Tab", "Tab"});
  t.SendText("7:30");
  t.SendKeys({"Enter"});
  ExpectError(t, "Time must be in HH:MM format (00:00-23:59)");

  // Everything but an empty trigger or "once" goes to the cron parser, and its message is shown.
  struct Case {
    const char* trigger;
    const char* message;
  };
  const Case cases[] = {
      {"0 7 * * 7", "end of range (7) above maximum (6): 7"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"Once", "expected exactly 5 fields, found 1: [Once]"},
      {"@daily", "parser does not accept descriptors: @daily"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
  };
  t.SendKeys({"Tab"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    t.SendKeys({"C-u"});
    t.SendText(c.trigger);
    t.SendKeys({"Enter"});
    ExpectError(t, std::string("Invalid cron expression: ") + c.message);
    EXPECT_TRUE(Has(t.Capture(), "Add Alarm"));
  }
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM alarms"), "0");

  t.SendKeys({"Escape"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, lumo_e2e::kListHelp) && !Has(s, "Add Alarm") && !Has(s, "Error:");
  })) << t.Capture();
  EXPECT_TRUE(Has(t.Capture(), "No alarms. Press 'a' to add one.")) << t.Capture();
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM alarms"), "0");
}

TEST(LumoForms, EditKeepsTheAlarmAndItsEnabledState) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  Sql(t,
      "INSERT INTO alarms (name, description, time, trigger, sound_path, enabled) "
      "VALUES ('Old', 'note', '06:00', 'once', '/tmp/a.wav', 0)");
  const std::string id = Sql(t, "SELECT id FROM alarms");
  lumo_e2e::StartLumo(t);
  ASSERT_TRUE(t.WaitFor("Old")) << t.Capture();

  t.SendKeys({"e"});
  ASSERT_TRUE(t.WaitFor("Edit Alarm")) << t.Capture();
  {
    const std::string s = t.Capture();
    EXPECT_TRUE(Has(s, "Name: Old█")) << s;
    EXPECT_TRUE(Has(s, "Time (HH:MM): 06:00 ")) << s;
    EXPECT_TRUE(Has(s, "Sound: /tmp/a.wav ")) << s;
  }
  t.SendKeys({"C-u"});
  t.SendText("New");
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Alarm updated")) << t.Capture();
  EXPECT_TRUE(Has(LineWith(t.Capture(), "New"), "○  06:00")) << t.Capture();
  EXPECT_EQ(Sql(t, std::string(kAlarmColumns) + " WHERE id = " + id),
            "New|note|06:00|once|/tmp/a.wav|0");
}

// ctrl+c quits from inside a form, where "q" is only a letter to type.
TEST(LumoForms, CtrlCQuitsFromTheForm) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  lumo_e2e::StartLumo(t);
  OpenAddForm(t);
  t.SendText("q");
  ASSERT_TRUE(t.WaitFor("Name: q█")) << t.Capture();
  t.SendKeys({"C-c"});
  lumo_e2e::ExpectRestored(t, 0);
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM alarms"), "0");
}

// The settings form with the main screen around it needs more than 40 rows.
constexpr int kTallWidth = 120, kTallHeight = 52;

void OpenSettings(const Tmux& t) {
  t.SendKeys({"c"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, "─── Hooks ───") && Has(s, lumo_e2e::kFormHelp);
  })) << t.Capture();
}

TEST(LumoForms, ANewClockColourIsUsedAtOnce) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  // The second alarm is an enabled row away from the cursor.
  Sql(t,
      "INSERT INTO alarms (name, time, trigger) VALUES ('Wake', '07:30', 'once'), "
      "('Walk', '08:00', 'once')");
  lumo_e2e::StartLumo(t, {{"COLORTERM", "truecolor"}}, kTallWidth, kTallHeight);
  const std::string green = "38;2;0;255;136", blue = "38;2;0;0;255", grey = "38;2;136;136;136";
  ASSERT_TRUE(Has(t.CaptureEscapes(), green)) << t.CaptureEscapes();

  OpenSettings(t);
  EXPECT_TRUE(Has(t.Capture(), "Clock color: #00FF88 ")) << t.Capture();
  t.SendKeys({"Tab", "Tab", "Tab", "Tab", "Tab", "C-u"});
  t.SendText("#0000FF");
  ASSERT_TRUE(t.WaitFor("Clock color: #0000FF█")) << t.Capture();
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Settings saved")) << t.Capture();

  // Every style bound to the clock colour changed (clock, title, enabled row);
  // the others, such as the date line's grey, did not.
  const std::string screen = t.CaptureEscapes();
  EXPECT_TRUE(Has(screen, blue)) << screen;
  EXPECT_FALSE(Has(screen, green)) << screen;
  EXPECT_TRUE(Has(screen, grey)) << screen;
  EXPECT_TRUE(Has(LineWith(screen, "Walk"), blue)) << screen;
  EXPECT_EQ(Sql(t, "SELECT value FROM settings WHERE key = 'color_clock'"), "#0000FF");
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM settings"), "17");
}

TEST(LumoForms, RefusedSettingsAndEscStoreNothing) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  lumo_e2e::StartLumo(t, {}, kTallWidth, kTallHeight);
  OpenSettings(t);

  t.SendKeys({"C-u"});
  t.SendText("0");
  t.SendKeys({"Enter"});
  ExpectError(t, "Snooze must be 1-60 minutes");
  t.SendKeys({"C-u"});
  t.SendText(" 7 ");
  t.SendKeys({"Tab", "Tab", "Tab", "Tab", "Tab", "C-u"});
  t.SendText("00FF88");
  t.SendKeys({"Enter"});
  ExpectError(t, "Clock color must be hex like #00FF88");
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM settings"), "0");

  t.SendKeys({"Escape"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, lumo_e2e::kListHelp) && !Has(s, "Error:");
  })) << t.Capture();
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM settings"), "0");
  // Opened again, the form shows the settings in force, not what was typed.
  OpenSettings(t);
  const std::string s = t.Capture();
  EXPECT_TRUE(Has(s, "Snooze (min): 5█")) << s;
  EXPECT_TRUE(Has(s, "Clock color: #00FF88 ")) << s;
}

}  // namespace
