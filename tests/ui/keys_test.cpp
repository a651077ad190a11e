/*
 * Feeds key names to the model's key handler and checks the resulting mode, cursor, status line,
 * command kind and store calls. The fixture lists three alarms; a test brings the model into a
 * state with Select, Say, Fire or earlier keys, presses the key in question, then reads State()
 * and the fake store's call log. That log keeps growing across steps, so tests clear it just
 * before the part they measure. The clock stays at its start, Monday 07:00 UTC, because no test
 * here moves it.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "ui/config.hpp"
#include "ui/form.hpp"

namespace uitest {
namespace {

class UiKeysTest : public ModelTest {
 protected:
  // Three alarms, listed in the order 06:00 A, 07:00 B, 08:00 C.
  void SetUp() override {
    idA = store.Add(MakeAlarm("A", "06:00"));
    idB = store.Add(MakeAlarm("B", "07:00"));
    idC = store.Add(MakeAlarm("C", "08:00"));
    // The order matters: Refresh sends a message through the model, so Make must come first, and
    // ClearCalls comes last so that the listing made here is not in the log a test compares.
    Make();
    Refresh();
    store.ClearCalls();
  }

  // Returns the command's kind so tests can check for quit and snooze; the store
  // calls the key makes have run when it returns.
  ui::Cmd::Kind Press(const std::string& key) {
    // The key goes straight to the handler and its command is only inspected, not handed to
    // Schedule. A quit is therefore not counted in quits, and a snooze queues no timer that could
    // ring later in the test.
    const ui::Cmd c = ui::handleKey(*m, key);
    RunStore();
    return c.kind();
  }

  int64_t idA = 0, idB = 0, idC = 0;
};

using K = ui::Cmd::Kind;

TEST_F(UiKeysTest, CtrlCQuitsInEveryStateAndChangesNothing) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing;
    // that is why the model is passed in as an argument.
    void (*setUp)(ui::Model&);
  };
  const Case cases[] = {
      {"list", [](ui::Model&) {}},
      {"form", [](ui::Model& model) { ui::handleKey(model, "a"); }},
      {"settings", [](ui::Model& model) { ui::handleKey(model, "c"); }},
      {"question", [](ui::Model& model) { ui::handleKey(model, "d"); }},
      {"firing over the form",
       [](ui::Model& model) {
         // The form has to be opened before the alarm fires, since a firing alarm takes the keys
         // and "a" would then do nothing.
         ui::handleKey(model, "a");
         (void)model.Update(ui::alarmFiredMsg{model.State().alarms[0]});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new model, so a form, question or firing alarm from the previous case
    // cannot swallow this case's keys. Refresh then fills the list, which "d" and alarms[0] need.
    Make();
    Refresh();
    c.setUp(*m);
    const auto mode = m->State().mode;
    const bool firing = m->State().firingAlarm.has_value();
    const auto status = m->State().statusMsg;
    // The player belongs to the fixture and outlives each model, so its log is compared with its
    // length before the key rather than with zero.
    const auto playerCalls = player.calls.size();
    EXPECT_EQ(Press("ctrl+c"), K::Quit);
    EXPECT_EQ(m->State().mode, mode);
    EXPECT_EQ(m->State().firingAlarm.has_value(), firing);
    EXPECT_EQ(m->State().statusMsg, status);
    EXPECT_EQ(player.calls.size(), playerCalls);  // quitting leaves the sound alone
  }
}

TEST_F(UiKeysTest, CtrlZSuspendsAndLeavesWhatIsOpenAsItIs) {
  struct Case {
    const char* name;
    void (*setUp)(ui::Model&);
  };
  const Case cases[] = {
      {"list", [](ui::Model&) {}},
      {"form",
       [](ui::Model& model) {
         ui::handleKey(model, "a");
         ui::handleKey(model, "x");
       }},
      {"settings",
       [](ui::Model& model) {
         ui::handleKey(model, "c");
         ui::handleKey(model, "tab");
       }},
      {"question", [](ui::Model& model) { ui::handleKey(model, "d"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    Refresh();
    // Done before setUp, because Select works by pressing "g" and "j", which an open form would
    // take as input. Row 1 also lets the later check tell an untouched cursor from one reset to 0.
    Select(1);
    c.setUp(*m);
    const auto mode = m->State().mode;
    const auto status = m->State().statusMsg;
    // With no form open this falls back to an empty value of the same type. The operand of
    // decltype is not evaluated, so the absent form is not read there.
    const auto formFields =
        m->State().form ? m->State().form->fields() : decltype(m->State().form->fields()){};
    const int active = m->State().config ? m->State().config->active() : -1;
    // Drops the "list" call logged by Refresh; without this the final check for an empty log would
    // fail.
    store.ClearCalls();
    EXPECT_EQ(Press("ctrl+z"), K::Suspend);
    EXPECT_EQ(m->State().mode, mode);
    EXPECT_EQ(m->State().statusMsg, status);
    EXPECT_EQ(m->State().cursor, 1);
    if (m->State().form) {
      EXPECT_EQ(m->State().form->fields(), formFields);
    }
    if (m->State().config) {
      EXPECT_EQ(m->State().config->active(), active);
    }
    EXPECT_TRUE(store.Calls().empty());
  }
}

TEST_F(UiKeysTest, WhileFiringOnlyTheFiringKeysDoAnything) {
  // Keys that would act in the list, the form or the question do nothing.
  for (const char* key :
       {"q", "j", "k", "G", "a", "e", "c", "y", "n", "esc", "S", "D", "alt+s", "ctrl+z"}) {
    SCOPED_TRACE(key);
    // This moves the cursor on the first pass only. No key in this list dismisses the alarm, so on
    // later passes it is still firing and takes the keys Select sends, leaving the cursor at 1.
    Select(1);
    Fire(m->State().alarms[0]);
    store.ClearCalls();
    EXPECT_EQ(Press(key), K::None);
    EXPECT_TRUE(m->State().firingAlarm);
    EXPECT_EQ(m->State().cursor, 1);
    EXPECT_EQ(m->State().mode, ui::modeList);
    EXPECT_FALSE(m->State().form);
    EXPECT_FALSE(m->State().config);
    EXPECT_TRUE(store.Calls().empty());
  }
  // "d" dismisses and opens no question; " " dismisses and toggles nothing.
  for (const char* key : {"enter", " ", "d"}) {
    SCOPED_TRACE(key);
    // Fired anew on each pass because the key before it dismissed the alarm.
    Fire(m->State().alarms[0]);
    store.ClearCalls();
    EXPECT_EQ(Press(key), K::None);
    EXPECT_FALSE(m->State().firingAlarm);
    EXPECT_EQ(m->State().mode, ui::modeList);
    EXPECT_EQ(m->State().statusMsg, "Alarm 'A' dismissed");
    EXPECT_TRUE(store.Calls().empty());
  }
  Fire(m->State().alarms[0]);
  // The snooze shows as a one-shot timer command, which is the kind After.
  EXPECT_EQ(Press("s"), K::After);
  EXPECT_FALSE(m->State().firingAlarm);
}

TEST_F(UiKeysTest, FiringTakesKeysFromTheOpenFormAndGivesThemBack) {
  Press("e");
  ASSERT_TRUE(m->State().form);
  const auto fields = m->State().form->fields();
  Fire(m->State().alarms[1]);
  Press("x");
  EXPECT_EQ(m->State().form->fields(), fields);  // nothing typed while firing
  Press("enter");
  EXPECT_FALSE(m->State().firingAlarm);
  ASSERT_TRUE(m->State().form);  // dismissing did not save the form
  EXPECT_EQ(m->State().mode, ui::modeForm);
  EXPECT_EQ(Press("q"), K::None);  // "q" is typed into the form now
  EXPECT_NE(m->State().form->fields(), fields);
}

TEST_F(UiKeysTest, OpenFormsGetEveryKeyButCtrlC) {
  Press("a");
  ASSERT_EQ(m->State().mode, ui::modeForm);
  // In the list these keys quit, ask about deletion, move down and open the settings. Here they
  // are appended to the name, which starts empty and has the focus, giving "qdjc".
  for (const char* key : {"q", "d", "j", "c"}) EXPECT_EQ(Press(key), K::None);
  EXPECT_EQ(m->State().mode, ui::modeForm);
  EXPECT_EQ(m->State().form->fields()[ui::FieldName], "qdjc");
  Press("esc");
  EXPECT_EQ(m->State().mode, ui::modeList);

  Press("c");
  ASSERT_EQ(m->State().mode, ui::modeConfig);
  EXPECT_EQ(Press("q"), K::None);
  EXPECT_EQ(m->State().mode, ui::modeConfig);
  Press("esc");
  EXPECT_EQ(m->State().mode, ui::modeList);
}

TEST_F(UiKeysTest, ListNavigation) {
  // Rows count from 0, so with three alarms 2 is the last row.
  struct Case {
    int64_t from;
    const char* key;
    int64_t to;
  };
  const Case cases[] = {
      {0, "j", 1},
      {0, "down", 1},
      {1, "j", 2},
      {2, "j", 2},  // no wrap at the end
      {2, "k", 1},
      {2, "up", 1},
      {0, "k", 0},
      {0, "up", 0},  // nor at the top
      {2, "g", 0},
      {0, "G", 2},
      {1, "G", 2},
      // Names that only look like list keys.
      {0, "J", 0},
      {1, "K", 1},
      {0, "alt+j", 0},
      {0, "[j]", 0},
      {0, "jj", 0},
      {0, "tab", 0},
      {0, "enter", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + std::to_string(c.from));
    // Select starts with "g", so the row a previous case ended on does not matter.
    Select(c.from);
    Say("kept");
    EXPECT_EQ(Press(c.key), K::None);
    EXPECT_EQ(m->State().cursor, c.to);
    EXPECT_EQ(m->State().mode, ui::modeList);
    EXPECT_EQ(m->State().statusMsg, "kept");
  }
  EXPECT_TRUE(store.Calls().empty());
}

TEST_F(UiKeysTest, CapitalsAltAndPastesDoNothingInTheList) {
  // "G" is missing from these capitals because it does act in the list: it jumps to the last row.
  for (const char* key : {"J", "K", "A", "E", "D", "C", "Q", "S", "alt+j", "alt+q", "alt+d", "[j]",
                          "[q]", "[d]", "[ ]", "[a]"}) {
    SCOPED_TRACE(key);
    Select(1);
    Say("kept");
    EXPECT_EQ(Press(key), K::None);
    EXPECT_EQ(m->State().mode, ui::modeList);
    EXPECT_EQ(m->State().cursor, 1);
    EXPECT_EQ(m->State().statusMsg, "kept");
    EXPECT_FALSE(m->State().form);
    EXPECT_FALSE(m->State().config);
  }
  EXPECT_TRUE(store.Calls().empty());
}

TEST_F(UiKeysTest, EmptyList) {
  // Edit changes the store behind the model's back; the model shows the empty list only after the
  // Refresh that follows.
  store.Edit([](auto& list) { list.clear(); });
  Refresh();
  store.ClearCalls();
  for (const char* key : {"j", "k", "G", " ", "e", "d"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Press(key), K::None);
    EXPECT_EQ(m->State().cursor, 0);
    EXPECT_EQ(m->State().mode, ui::modeList);
  }
  EXPECT_TRUE(store.Calls().empty());
  Press("g");
  EXPECT_EQ(m->State().cursor, 0);
  // Adding and opening the settings need no selected row, so they work on an empty list too.
  Press("a");
  EXPECT_EQ(m->State().mode, ui::modeForm);
  Press("esc");
  Press("c");
  EXPECT_EQ(m->State().mode, ui::modeConfig);
  Press("esc");
  EXPECT_EQ(Press("q"), K::Quit);
}

TEST_F(UiKeysTest, CursorBeyondAShortenedList) {
  Select(2);
  store.Edit(
      [&](auto& list) { std::erase_if(list, [](const db::Alarm& a) { return a.Name != "A"; }); });
  Refresh();
  ASSERT_EQ(m->State().cursor, 2);  // a refresh leaves the cursor alone
  store.ClearCalls();
  // Only row 0 is left, so cursor 2 points at no alarm. Keys that need a row do nothing, and "j"
  // does not pull the cursor back.
  for (const char* key : {"j", " ", "e", "d"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Press(key), K::None);
    EXPECT_EQ(m->State().cursor, 2);
    EXPECT_EQ(m->State().mode, ui::modeList);
  }
  EXPECT_TRUE(store.Calls().empty());
  Press("k");
  EXPECT_EQ(m->State().cursor, 1);
  Select(2);
  Press("G");
  EXPECT_EQ(m->State().cursor, 0);
  Select(2);
  Press("g");
  EXPECT_EQ(m->State().cursor, 0);
}

TEST_F(UiKeysTest, SpaceTogglesTheSelectedAlarmInItsRow) {
  Select(1);
  Say("kept");
  Press(" ");
  // The toggle's answer is the alarm as it left it: no second read of the store.
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"toggle " + std::to_string(idB)}));
  EXPECT_FALSE(m->State().alarms[1].Enabled);
  EXPECT_EQ(m->State().statusMsg, "Alarm 'B' off");

  Say("kept");
  store.FailWrites(true);  // a failed toggle says why and leaves the row as it was
  store.ClearCalls();
  Press(" ");
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"toggle " + std::to_string(idB)}));
  EXPECT_EQ(m->State().statusMsg, "Toggle failed: database is locked");
  EXPECT_FALSE(m->State().alarms[1].Enabled);

  // Changed by another program since the last listing: the row takes its new place.
  store.FailWrites(false);
  store.Edit([](auto& list) { list[1].Time = "09:00"; });
  Select(1);
  Press(" ");
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_TRUE(m->State().alarms[2].Enabled);
  // B is on again after the toggle above, at row 2 because of its 09:00. This switches it off, so
  // that the next toggle below switches it on.
  Select(2);
  Press(" ");
  // The store's own rows are still in the order they were added, so index 1 is B here although the
  // model lists it last.
  store.Edit([](auto& list) { list[1].Time = "07:00"; });
  Refresh();
  Select(1);

  // Switched on: when it rings next (07:00 has begun, so tomorrow), or that it never can.
  store.FailWrites(false);
  Press(" ");
  EXPECT_EQ(m->State().statusMsg, "Alarm 'B' on; next ring Tue 16 Jan 07:00 (in 1 d 0 h)");
  const int64_t idX = store.Add(MakeAlarm("X", "7:00"));
  // Switches X off directly in the store, so that the space key below switches it on and reports
  // its next ring.
  ASSERT_TRUE(store.ToggleAlarm(idX));
  Refresh();
  // Looks the row up by id, so the test does not depend on where "7:00" sorts among the other
  // times.
  Select(std::ranges::find(m->State().alarms, idX, &db::Alarm::ID) - m->State().alarms.begin());
  Press(" ");
  EXPECT_EQ(m->State().statusMsg, "Alarm 'X' on; it never rings");
}

TEST_F(UiKeysTest, AddEditAndSettingsOpenTheirForms) {
  Say("old");
  Press("a");
  ASSERT_TRUE(m->State().form);
  EXPECT_EQ(m->State().mode, ui::modeForm);
  EXPECT_FALSE(m->State().form->editing());
  EXPECT_EQ(m->State().statusMsg, "");
  Press("esc");

  Select(2);
  Say("old");
  Press("e");
  ASSERT_TRUE(m->State().form);
  ASSERT_TRUE(m->State().form->editing());
  EXPECT_EQ(m->State().form->editing()->ID, idC);
  EXPECT_EQ(m->State().form->fields()[ui::FieldName], "C");
  EXPECT_EQ(m->State().statusMsg, "");
  // The form holds a copy: a reload with changed data leaves it as it was.
  store.Edit([](auto& list) { list[2].Name = "changed"; });
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(m->State().alarms[2].Name, "changed");
  EXPECT_EQ(m->State().form->fields()[ui::FieldName], "C");
  EXPECT_EQ(m->State().form->editing()->Name, "C");
  Press("esc");

  settings.stored.SnoozeMinutes = 7;
  Make();
  Refresh();
  Say("old");
  Press("c");
  ASSERT_TRUE(m->State().config);
  EXPECT_EQ(m->State().mode, ui::modeConfig);
  EXPECT_EQ(m->State().config->fields()[0], "7");
  EXPECT_EQ(m->State().statusMsg, "");
}

TEST_F(UiKeysTest, DeleteAsksThenDeletes) {
  store.Edit(
      [](auto& list) { list[1].Name = "B\x1b[2J"; });  // kept raw here; the view makes it printable
  Refresh();
  Select(1);
  Press("d");
  EXPECT_EQ(m->State().mode, ui::modeConfirmDelete);
  EXPECT_EQ(m->State().statusMsg, "Delete 'B\x1b[2J'? (y/n)");
  // The last call logged is the one from Refresh, so asking the question has not touched the
  // store.
  EXPECT_TRUE(store.Calls().back() == "list");

  // The question stays open through other keys and through reloads.
  for (const char* key : {"q", "j", "d", "enter", " ", "s", "alt+y", "[y]"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Press(key), K::None);
    EXPECT_EQ(m->State().mode, ui::modeConfirmDelete);
  }
  Send(ui::AlarmsChangedMsg{});
  EXPECT_EQ(m->State().mode, ui::modeConfirmDelete);
  EXPECT_EQ(m->State().cursor, 1);

  store.ClearCalls();
  EXPECT_EQ(Press("y"), K::None);
  // A successful delete is followed by a new listing, which is how the row disappears from the
  // model.
  EXPECT_EQ(store.Calls(), (std::vector<std::string>{"delete " + std::to_string(idB), "list"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(m->State().mode, ui::modeList);
  EXPECT_EQ(m->State().statusMsg, "Alarm deleted");
  EXPECT_EQ(m->State().cursor, 1);
}

TEST_F(UiKeysTest, AnswersToTheQuestion) {
  struct Case {
    const char* key;
    bool deletes;
  };
  for (const Case c :
       {Case{"y", true}, Case{"Y", true}, Case{"n", false}, Case{"N", false}, Case{"esc", false}}) {
    SCOPED_TRACE(c.key);
    // Each case starts from a single alarm, whether or not the previous answer deleted one.
    store.Edit([](auto& list) { list.clear(); });
    store.Add(MakeAlarm("X", "09:00"));
    Refresh();
    Select(0);
    Press("d");
    Press(c.key);
    EXPECT_EQ(m->State().mode, ui::modeList);
    EXPECT_EQ(m->State().alarms.empty(), c.deletes);
    EXPECT_EQ(m->State().statusMsg, c.deletes ? "Alarm deleted" : "");
  }
}

TEST_F(UiKeysTest, DeletingMovesTheCursorOntoTheList) {
  Select(2);  // the last row
  Press("d");
  Press("y");
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B"}));
  // Row 2 no longer exists, so the cursor drops to the new last row, 1. When the only alarm is
  // deleted further down, it stays at 0 and does not go below.
  EXPECT_EQ(m->State().cursor, 1);

  Select(0);  // the first row keeps the cursor where it is
  Press("d");
  Press("y");
  EXPECT_EQ(Names(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(m->State().cursor, 0);

  Press("d");  // the only alarm
  Press("y");
  EXPECT_TRUE(m->State().alarms.empty());
  EXPECT_EQ(m->State().cursor, 0);
}

// The answer follows the alarm the question named, not the row. With Early added the list is
// Early, A, B, C, so going by cursor 1 would delete A.
TEST_F(UiKeysTest, YesDeletesTheNamedAlarmEvenWhenAnotherSortsBeforeIt) {
  Select(1);
  Press("d");  // asks about B
  store.Add(MakeAlarm("Early", "05:00"));
  Send(ui::AlarmsChangedMsg{});
  ASSERT_EQ(m->State().alarms[1].Name, "A");  // the row under the cursor is now another alarm
  store.ClearCalls();
  Press("y");
  EXPECT_EQ(store.Calls().front(), "delete " + std::to_string(idB));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Early", "A", "C"}));
  EXPECT_EQ(m->State().statusMsg, "Alarm deleted");
}

TEST_F(UiKeysTest, YesForAnAlarmAlreadyGoneDeletesNothing) {
  Select(1);
  Press("d");
  store.Edit(
      [&](auto& list) { std::erase_if(list, [&](const db::Alarm& a) { return a.ID == idB; }); });
  Send(ui::AlarmsChangedMsg{});
  // Drops the reload's "list" call. B is no longer among the model's alarms, so "y" leads to
  // neither a delete nor another listing.
  store.ClearCalls();
  Press("y");
  EXPECT_TRUE(store.Calls().empty());
  EXPECT_EQ(m->State().mode, ui::modeList);
  EXPECT_EQ(m->State().statusMsg, "Delete 'B'? (y/n)");
}

TEST_F(UiKeysTest, FailedDeleteSaysSoAndKeepsTheList) {
  Select(0);
  Press("d");
  // Set after the question is open, so only the delete itself fails; the store's error text then
  // follows "Delete failed: ".
  store.FailWrites(true);
  Press("y");
  EXPECT_EQ(m->State().mode, ui::modeList);
  EXPECT_EQ(m->State().statusMsg, "Delete failed: database is locked");
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(m->State().cursor, 0);
}

}  // namespace
}  // namespace uitest
