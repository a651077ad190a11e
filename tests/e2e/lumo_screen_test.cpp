// lumo's main screen in a real terminal: the stored alarms, the list keys, the
// delete question, and the terminal given back on every way out.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"

namespace {

using e2e::Tmux;
using lumo_e2e::Has;
using lumo_e2e::LineWith;
using lumo_e2e::Sql;

// Three alarms that list in this order (by time): a one-shot, a cron alarm, a disabled one.
void StoreThreeAlarms(const Tmux& t) {
  lumo_e2e::CreateDatabase(t);
  Sql(t,
      "INSERT INTO alarms (name, description, time, trigger, enabled) VALUES "
      "('Wake', 'Get up', '07:30', 'once', 1), "
      "('Standup', 'Daily', '09:00', '30 9 * * 1-5', 1), "
      "('Laundry', '', '10:00', 'once', 0)");
}

// Waits until the row of `name` is the one with the cursor mark.
bool WaitForMarkOn(const Tmux& t, const std::string& name) {
  return t.WaitFor([&](const std::string& s) {
    return Has(LineWith(s, name), "▸") && Has(s, lumo_e2e::kListHelp);
  });
}

TEST(LumoScreen, ShowsTheStoredAlarmsAndMovesTheMark) {
  Tmux t;
  StoreThreeAlarms(t);
  lumo_e2e::StartLumo(t);
  ASSERT_TRUE(t.WaitFor("Laundry")) << t.Capture();
  EXPECT_EQ(t.PaneVar("#{alternate_on}"), "1");

  const std::string s = t.Capture();
  EXPECT_TRUE(Has(s, "[Local]")) << s;
  EXPECT_TRUE(Has(s, "Time/Trigger       Name                   Description")) << s;
  // In the store's order, each with its state, and the cron alarm by its expression.
  const std::string wake = LineWith(s, "Wake"), standup = LineWith(s, "Standup"),
                    laundry = LineWith(s, "Laundry");
  EXPECT_TRUE(Has(wake, "▸  ●  07:30              Wake                   Get up")) << s;
  EXPECT_TRUE(Has(standup, "   ●  30 9 * * 1-5       Standup                Daily")) << s;
  EXPECT_TRUE(Has(laundry, "   ○  10:00              Laundry")) << s;
  EXPECT_FALSE(Has(standup, "▸") || Has(laundry, "▸")) << s;
  EXPECT_LT(s.find("Wake"), s.find("Standup"));
  EXPECT_LT(s.find("Standup"), s.find("Laundry"));

  t.SendKeys({"j"});
  ASSERT_TRUE(WaitForMarkOn(t, "Standup")) << t.Capture();
  EXPECT_FALSE(Has(LineWith(t.Capture(), "Wake"), "▸"));
  t.SendKeys({"j"});
  ASSERT_TRUE(WaitForMarkOn(t, "Laundry")) << t.Capture();
  // "j" on the last row does nothing: the next "k" goes to the middle row.
  t.SendKeys({"j"});
  t.SendKeys({"k"});
  ASSERT_TRUE(WaitForMarkOn(t, "Standup")) << t.Capture();
  t.SendKeys({"Up"});
  ASSERT_TRUE(WaitForMarkOn(t, "Wake")) << t.Capture();
  t.SendKeys({"k"});
  t.SendKeys({"Down"});
  ASSERT_TRUE(WaitForMarkOn(t, "Standup")) << t.Capture();
}

TEST(LumoScreen, SpaceTogglesTheAlarmInTheStore) {
  Tmux t;
  StoreThreeAlarms(t);
  lumo_e2e::StartLumo(t);
  ASSERT_TRUE(WaitForMarkOn(t, "Wake")) << t.Capture();
  const std::string enabledOfWake = "SELECT enabled FROM alarms WHERE name = 'Wake'";

  t.SendKeys({"Space"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return Has(LineWith(s, "Wake"), "○"); }))
      << t.Capture();
  EXPECT_EQ(Sql(t, enabledOfWake), "0");
  t.SendKeys({"Space"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return Has(LineWith(s, "Wake"), "●"); }))
      << t.Capture();
  EXPECT_EQ(Sql(t, enabledOfWake), "1");
  // The others are untouched.
  EXPECT_EQ(Sql(t, "SELECT group_concat(enabled) FROM (SELECT enabled FROM alarms ORDER BY id)"),
            "1,1,0");
}

TEST(LumoScreen, DeleteAsksFirstAndObeysTheAnswer) {
  Tmux t;
  StoreThreeAlarms(t);
  lumo_e2e::StartLumo(t);
  t.SendKeys({"j"});
  ASSERT_TRUE(WaitForMarkOn(t, "Standup")) << t.Capture();

  t.SendKeys({"d"});
  ASSERT_TRUE(t.WaitFor("Delete 'Standup'? (y/n)")) << t.Capture();
  EXPECT_TRUE(t.WaitFor("y: confirm delete  n: cancel")) << t.Capture();
  // Neither "q" nor "j" answers the question; "n" keeps the alarm and clears it.
  t.SendKeys({"q"});
  t.SendKeys({"j"});
  t.SendKeys({"n"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return !Has(s, "Delete 'Standup'") && Has(s, lumo_e2e::kListHelp);
  })) << t.Capture();
  EXPECT_TRUE(Has(LineWith(t.Capture(), "Standup"), "▸")) << t.Capture();
  EXPECT_EQ(Sql(t, "SELECT count(*) FROM alarms WHERE name = 'Standup'"), "1");

  t.SendKeys({"d"});
  ASSERT_TRUE(t.WaitFor("Delete 'Standup'? (y/n)")) << t.Capture();
  t.SendKeys({"y"});
  ASSERT_TRUE(t.WaitFor("Alarm deleted")) << t.Capture();
  const std::string s = t.Capture();
  EXPECT_FALSE(Has(s, "Standup")) << s;
  EXPECT_TRUE(Has(s, lumo_e2e::kListHelp)) << s;
  // The cursor stays at its index, which is now the last alarm.
  EXPECT_TRUE(Has(LineWith(s, "Laundry"), "▸")) << s;
  EXPECT_EQ(Sql(t, "SELECT group_concat(name) FROM (SELECT name FROM alarms ORDER BY id)"),
            "Wake,Laundry");
}

TEST(LumoScreen, QuitEndsWithStatusZeroAndRestoresTheTerminal) {
  Tmux t;
  StoreThreeAlarms(t);
  lumo_e2e::StartLumo(t);
  t.SendKeys({"q"});
  lumo_e2e::ExpectRestored(t, 0);
}

TEST(LumoScreen, TerminationSignalsRestoreTheTerminal) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Tmux t;
    StoreThreeAlarms(t);
    lumo_e2e::StartLumo(t);
    const pid_t lumo = lumo_e2e::LumoPid(t);
    ASSERT_GT(lumo, 0);
    ASSERT_EQ(::kill(lumo, sig), 0);
    lumo_e2e::ExpectRestored(t, 128 + sig);
  }
}

// A stored name that holds a control sequence is drawn, not obeyed.
TEST(LumoScreen, ControlCharactersInANameAreShownAsReplacements) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  Sql(t,
      "INSERT INTO alarms (name, time, trigger) VALUES "
      "('Evil' || char(27) || '[2J' || char(7) || 'x', '07:00', 'once')");
  lumo_e2e::StartLumo(t);
  ASSERT_TRUE(t.WaitFor("Evil")) << t.Capture();
  // Look after a later redraw too (the seconds or the colon have changed since).
  const std::string first = t.Capture();
  ASSERT_TRUE(t.WaitFor([&](const std::string& now) { return now != first; })) << first;
  const std::string s = t.Capture();
  EXPECT_TRUE(Has(LineWith(s, "Evil"), "Evil\uFFFD[2J\uFFFDx")) << s;
  // The screen was not cleared by the name: the clock face and the help are still there.
  EXPECT_TRUE(Has(s, "██")) << s;
  EXPECT_TRUE(Has(s, "[Local]")) << s;
  EXPECT_TRUE(Has(s, lumo_e2e::kListHelp)) << s;
  // The stored name itself is untouched.
  EXPECT_EQ(Sql(t, "SELECT hex(name) FROM alarms"), "4576696C1B5B324A0778");
}

TEST(LumoScreen, OutputThatIsNoTerminalIsAnError) {
  Tmux t;
  lumo_e2e::CreateDatabase(t);
  const std::string out = t.Home() + "/out";
  ASSERT_TRUE(t.Start({"sh", "-c", "\"$0\" > \"$1\"; echo EXIT=$?; sleep 60", LUMO_BINARY, out}, {},
                      120, 40));
  ASSERT_TRUE(t.WaitFor("EXIT=1")) << t.Capture();
  const std::string s = t.Capture();
  const std::string err = LineWith(s, "Error: ");
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << s;
  EXPECT_TRUE(Has(err, "not a terminal")) << s;
  EXPECT_EQ(t.PaneVar("#{alternate_on}"), "0");
  // Nothing was drawn into the file.
  std::ifstream file(out);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "");
}

}  // namespace
