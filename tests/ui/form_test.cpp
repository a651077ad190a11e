/*
 * Tests the alarm form from the key press to the stored alarm, with a real model on top of
 * in-memory stores. Keys go through ui::handleKey; the store calls they cause are held until
 * runStore() runs them and hands each result back to the model, so saving and reloading complete
 * at a known point. A test opens the form with open(), edits it with press(), type() or fill(),
 * and then checks the form, the model's state and the store's record of calls. The clock stands
 * still in UTC, which fixes the "next ring" texts.
 */
#include "ui/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.hpp"
#include "scheduler/scheduler.hpp"
#include "style/style.hpp"
#include "ui/model.hpp"
#include "ui/theme.hpp"

namespace {

using uitest::FakeAlarmStore;
using uitest::FakePlayer;
using uitest::FakeSettingsStore;
using uitest::lines;
using uitest::ProfileGuard;
using uitest::stripSgr;

// Takes a string rather than a char so that a character of several bytes is repeated whole.
std::string repeatText(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class FormTest : public ::testing::Test {
 protected:
  FormTest() {
    ui::Environment env;
    // Both clocks stand at their epoch, so the wall clock always reads Thursday 1 January 1970,
    // 00:00, and the ring times in the expected texts can be worked out by hand.
    env.wallNow = [] { return std::chrono::system_clock::time_point{}; };
    env.monoNow = [] { return std::chrono::steady_clock::time_point{}; };
    env.runDetached = [](std::vector<std::string>) {};
    // Store calls are queued instead of being run, and a save has no result until runStore().
    env.storeWork = held.Hook();
    // The zone is given explicitly so that ring times do not depend on the machine's own.
    m = ui::NewModel(settings, alarms, events, player, false, date::locate_zone("UTC"), env);
  }

  // Runs the store calls made so far, each result handed to the model.
  void runStore() {
    // Results may cause further calls, as a save is followed by a reload of the list; RunAll goes
    // on until none is left.
    held.RunAll([this](const ui::Msg& msg) { (void)m->Update(msg); });
  }
  void refresh() {
    (void)m->Update(ui::AlarmsChangedMsg{});
    // The message only makes the model ask for the list; without this the state would still hold
    // the old alarms.
    runStore();
  }

  // Opens the form with the add key, or with the edit key on the given alarm as the
  // only one listed.
  void open(const db::Alarm* alarm = nullptr) {
    // A form still open would take the "a" or "e" below as typed text, so it is closed first.
    if (m->State().form) ui::handleKey(*m, "esc");
    if (alarm == nullptr) {
      ui::handleKey(*m, "a");
    } else {
      // Listed alone, through the store as another program would leave it.
      const db::Alarm only = *alarm;
      // When the model already lists just this alarm, nothing is reloaded and the recorded calls
      // are kept. EditWritesBackTheEnabledStateOfTheOpening depends on this, as it counts the
      // "list" made before opening.
      if (m->State().alarms != std::vector<db::Alarm>{only}) {
        alarms.Edit([&](auto& list) { list = {only}; });
        refresh();
        alarms.ClearCalls();
      }
      // Goes to the top first, since an earlier list may have left the cursor elsewhere.
      ui::handleKey(*m, "g");
      ui::handleKey(*m, "e");
    }
    ASSERT_TRUE(m->State().form);
  }

  // Presses keys into the open form, each with the store calls it makes run to
  // their end; stops once the form has closed.
  void press(const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      // After a successful save the keys would go to the list, where "d", for one, deletes.
      if (!m->State().form) return;
      (void)ui::handleKey(*m, k);
      // Running the store after each key means that the next key already meets the result of a
      // save, whether the form has closed or shows an error.
      runStore();
    }
  }

  // Types a text into the active field in place of what it holds.
  void type(const std::string& text) {
    // Clears the field, then sends one byte per key, so the text has to be ASCII. A character of
    // several bytes must go to press() as a single key.
    press({"ctrl+u"});
    for (char c : text) press({std::string(1, c)});
  }

  // Types the five fields in turn, from the first one back to it.
  void fill(std::string name, std::string description, std::string time, std::string trigger,
            std::string sound) {
    // The texts come in the order of the fields. Five tabs lead from field 0 through 4 and back to
    // 0, so fill() must start on the first field and ends there.
    for (const auto& text : {name, description, time, trigger, sound}) {
      type(text);
      press({"tab"});
    }
  }

  using Fields = std::array<std::string, ui::kFormFieldCount>;

  // The model is built on these, and held.Hook() captures a pointer to held. They are declared
  // before m so that they are destroyed after it.
  FakeAlarmStore alarms;
  uitest::HeldStoreCalls held;
  FakeSettingsStore settings;
  FakePlayer player;
  scheduler::EventQueue events{1};
  std::unique_ptr<ui::Model> m;
};

TEST_F(FormTest, NewAndEditFormsStartFromTheirValues) {
  open();
  EXPECT_FALSE(m->State().form->editing());
  // A new form is not blank: the trigger and the sound already hold the values that most plainly
  // save.
  EXPECT_EQ(m->State().form->fields(), (Fields{"", "", "", "once", "default"}));
  EXPECT_EQ(m->State().form->active(), 0);

  db::Alarm a{.ID = 7,
              .Name = "Wake",
              .Description = " d ",
              .Time = "7:30",
              .Trigger = "0 7 * * 1-5",
              .SoundPath = "/s.wav",
              .Enabled = false};
  open(&a);
  ASSERT_TRUE(m->State().form->editing());
  // The form keeps the whole alarm it was opened on, including the ID and the Enabled flag, which
  // have no field of their own.
  EXPECT_EQ(*m->State().form->editing(), a);
  // Exactly as stored, even when not what the form itself would save.
  EXPECT_EQ(m->State().form->fields(), (Fields{"Wake", " d ", "7:30", "0 7 * * 1-5", "/s.wav"}));
}

TEST_F(FormTest, NavigationWrapsAndKeepsTheError) {
  struct Case {
    int from;
    std::string key;
    int to;
  } cases[] = {
      {0, "up", 4},        {4, "tab", 0},  {0, "down", 1},
      {3, "shift+tab", 2}, {4, "down", 0}, {0, "shift+tab", 4},
  };
  for (const auto& c : cases) {
    open();
    // The failed save puts an error in place, so that the check below can show that moving between
    // fields leaves it there.
    press({"enter"});  // the name is empty
    for (int i = 0; i < c.from; ++i) press({"tab"});
    // Also confirms that the failed save left the first field active, since the tabs are counted
    // from there.
    ASSERT_EQ(m->State().form->active(), c.from);
    press({c.key});
    EXPECT_EQ(m->State().form->active(), c.to) << c.key << " from " << c.from;
    EXPECT_EQ(m->State().form->err(), "Name is required") << c.key;
  }
}

// The last column states the rule for the error: a key the field accepts clears it, even backspace
// in a field that is already empty, while a key it ignores leaves it. The paste of "é1", a line
// break, "2" and a tab into "a" gives "a1 2": the é and the tab are dropped and the break becomes
// one space.
TEST_F(FormTest, EditingKeysChangeOnlyTheActiveField) {
  struct Case {
    std::string before;
    std::string key;
    std::string after;
    bool clearsErr;
  } cases[] = {
      {"ab", "backspace", "a", true},
      {"n\xc3\xa9", "backspace", "n", true},      // all bytes of é
      {"x\xe2\x82\xac", "backspace", "x", true},  // all bytes of €
      {"", "backspace", "", true},
      {"abc", "ctrl+u", "", true},
      {"a", "b", "ab", true},
      {"a", " ", "a ", true},
      {"a", "~", "a~", true},
      {"a", "\xc3\xa9", "a", false},  // the time takes ASCII only
      {"a", "alt+b", "a", false},
      {"a", "[07:30]", "a07:30", true},  // a paste is taken as if typed
      {"a",
       "[\xc3\xa9"
       "1\r\n2\t]",
       "a1 2", true},
      {"a", "[\xc3\xa9]", "a", false},
      {"a", "left", "a", false},
      {"a", "ctrl+a", "a", false},
      {"a", "\x01", "a", false},
  };
  for (const auto& c : cases) {
    // Stored text can hold what cannot be typed.
    const db::Alarm a{.ID = 1, .Time = c.before, .Trigger = "once", .SoundPath = "default"};
    open(&a);
    // The alarm has no name, so "enter" fails and leaves an error for the key under test to clear
    // or keep; two tabs then lead from the name to the time.
    press({"enter", "tab", "tab"});  // an error (no name), then the time field
    ASSERT_FALSE(m->State().form->err().empty());
    press({c.key});
    EXPECT_EQ(m->State().form->fields()[2], c.after) << c.key;
    EXPECT_EQ(m->State().form->err().empty(), c.clearsErr) << c.key;
    // The fields on either side must stay as they were opened.
    EXPECT_EQ(m->State().form->fields()[0], "") << c.key;
    EXPECT_EQ(m->State().form->fields()[3], "once") << c.key;
  }
}

// A key in brackets is a paste, and only the outer pair belongs to the notation, so "[[nested]]"
// inserts "[nested]". Unlike the time, the name takes characters beyond ASCII, but control
// characters and invalid UTF-8 are left out of it.
TEST_F(FormTest, TextFieldsTakeAnyPrintableTextTypedOrPasted) {
  struct Case {
    std::string key;
    std::string after;  // appended to "a"
  } cases[] = {
      {"\xc3\xa9", "\xc3\xa9"},                  // é
      {"\xe2\x98\x95", "\xe2\x98\x95"},          // ☕
      {"\xe6\x97\xa5", "\xe6\x97\xa5"},          // 日
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // an emoji, four bytes
      {"[30 7 * * 1-5]", "30 7 * * 1-5"},
      {"[]", ""},
      {"[one\ntwo\r\nthree\rfour]", "one two three four"},  // line breaks become spaces
      // C0, DEL, C1 and the bidirectional controls are dropped.
      {"[a\x01\tb\x7f\xc2\x85"
       "c]",
       "abc"},
      {"[x\xe2\x80\xaey\xe2\x81\xa6z]", "xyz"},
      {"\xe2\x80\xae", ""},
      {"[\xff]", ""},  // not UTF-8
      {"[[nested]]", "[nested]"},
      {"alt+\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    open();
    // The leading "a" shows that the text is appended, and that a key which adds nothing also
    // removes nothing.
    press({"a", c.key});
    EXPECT_EQ(m->State().form->fields()[0], "a" + c.after) << c.key;
  }
  // What was typed and pasted is stored as it is, white space around it removed.
  open();
  // The name becomes " Café ☕ " and then gains 日 at its end. Saving trims only the outside, so the
  // space before 日 stays. The line break pasted after the time turns into a space and is trimmed
  // as well.
  press({"[ Caf\xc3\xa9 \xe2\x98\x95 ]", "\xe6\x97\xa5", "tab", "tab", "[07:30\n]", "enter"});
  ASSERT_EQ(alarms.Alarms().size(), 1u);
  EXPECT_EQ(alarms.Alarms()[0].Name, "Caf\xc3\xa9 \xe2\x98\x95 \xe6\x97\xa5");
  EXPECT_EQ(alarms.Alarms()[0].Time, "07:30");
}

// The pairs 23:59 and 24:00, and 07:30 and 12:60, mark the limits. The last entry has five
// characters but seven bytes, because its second digit is a full-width one, and must be refused.
TEST(IsValidTime, OnlyTwoDigitHoursAndMinutesInRange) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"00:00", true},  {"23:59", true}, {"07:30", true},   {"24:00", false},  {"7:30", false},
      {"12:60", false}, {"07:3", false}, {"07:300", false}, {"07-30", false},  {"ab:cd", false},
      {" 7:30", false}, {"", false},     {"+7:30", false},  {"0７:30", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::isValidTime(c.text), c.ok) << c.text;
}

// The order is name, then time, then trigger, and the time is checked only for a "once" trigger.
// The row with a blank name, "24:00" and "bad" is wrong three times over and reports just the
// name. Surrounding spaces are ignored, but case is not: "Once" is read as a cron expression with
// a single field.
TEST_F(FormTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
  struct Case {
    std::string name, time, trigger;
    std::string err;  // empty: saved
  } cases[] = {
      {"", "07:30", "once", "Name is required"},
      {"   ", "24:00", "bad", "Name is required"},
      {"x", "24:00", "once", "Time must be in HH:MM format (00:00-23:59)"},
      {"x", "7:30", "once", "Time must be in HH:MM format (00:00-23:59)"},
      {"x", "12:60", "", "Time must be in HH:MM format (00:00-23:59)"},
      {"x", "", "  once ", "Time must be in HH:MM format (00:00-23:59)"},
      {"x", " 00:00 ", "once", ""},
      {"x", "23:59", "once", ""},
      {"x", "07:30", "Once", "Invalid cron expression: expected exactly 5 fields, found 1: [Once]"},
      {"x", "", "*/0 * * * *",
       "Invalid cron expression: step of range should be a positive number: */0"},
      {"x", "", "0 7 * * 7", "Invalid cron expression: end of range (7) above maximum (6): 7"},
      {"x", "", "@daily", "Invalid cron expression: parser does not accept descriptors: @daily"},
      {"x", "", "* * * *",
       "Invalid cron expression: expected exactly 5 fields, found 4: [* * * *]"},
      {"x", "99:99", "30 7 * * 1-5", ""},  // the time is not checked for a cron trigger
  };
  for (const auto& c : cases) {
    // Starts each case from an empty store, so that a count of 1 can only come from this save.
    alarms.Edit([](auto& list) { list.clear(); });
    alarms.ClearCalls();
    open();
    fill(c.name, "", c.time, c.trigger, "default");
    press({"enter"});
    if (c.err.empty()) {
      EXPECT_FALSE(m->State().form) << c.trigger;
      EXPECT_EQ(alarms.Alarms().size(), 1u) << c.trigger;
      continue;
    }
    ASSERT_TRUE(m->State().form) << c.trigger;
    EXPECT_EQ(m->State().form->err(), c.err);
    EXPECT_EQ(m->State().mode, ui::modeForm);
    // A failed check must stop the save before the store is called at all.
    EXPECT_TRUE(alarms.Calls().empty()) << c.trigger;
    // What was typed stays as typed.
    EXPECT_EQ(m->State().form->fields(), (Fields{c.name, "", c.time, c.trigger, "default"}));
  }
}

TEST_F(FormTest, TextsAreHeldToTheSizesTheApiHolds) {
  // A valid cron expression of 209 bytes: one minute listed many times.
  std::string longCron = "0";
  for (int i = 0; i < 100; ++i) longCron += ",0";
  // One byte, 100 times two and these eight make 209. The expression itself is valid, so only its
  // length can be what is refused.
  longCron += " * * * *";
  struct Case {
    Fields fields;
    std::string err;  // empty: saved
  } cases[] = {
      {{std::string(200, 'n'), "", "07:30", "once", "default"}, ""},
      {{std::string(201, 'n'), "", "07:30", "once", "default"},
       "name is too long (at most 200 bytes)"},
      {{"x", std::string(1000, 'd'), "07:30", "once", "default"}, ""},
      {{"x", std::string(1001, 'd'), "07:30", "once", "default"},
       "description is too long (at most 1000 bytes)"},
      {{"x", "", std::string(64, '9'), "30 7 * * *", "default"}, ""},
      {{"x", "", std::string(65, '9'), "30 7 * * *", "default"},
       "time is too long (at most 64 bytes)"},
      {{"x", "", "", longCron, "default"}, "trigger is too long (at most 200 bytes)"},
      {{"x", "", "07:30", "once", "/" + std::string(4095, 's')}, ""},
      {{"x", "", "07:30", "once", "/" + std::string(4096, 's')},
       "sound_path is too long (at most 4096 bytes)"},
  };
  // The rows pair the longest accepted text with one a byte longer, for example 200 and 201 for
  // the name; in the sound rows the slash counts too, giving 4096 and 4097. The time's length is
  // limited even with a cron trigger, although its content is then not checked.
  for (const auto& c : cases) {
    alarms.Edit([](auto& list) { list.clear(); });
    alarms.ClearCalls();
    open();
    fill(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4]);
    press({"enter"});
    if (c.err.empty()) {
      EXPECT_FALSE(m->State().form) << (m->State().form ? m->State().form->err() : "");
      EXPECT_EQ(alarms.Alarms().size(), 1u);
      continue;
    }
    ASSERT_TRUE(m->State().form) << c.err;
    EXPECT_EQ(m->State().form->err(), c.err);
    EXPECT_TRUE(alarms.Calls().empty()) << c.err;
    // Row 8 is the error: the title is row 0, a blank line row 1, the five fields rows 2 to 6, and
    // another blank line row 7.
    EXPECT_EQ(stripSgr(lines(m->State().form->View(m->State().theme))[8]), "  Error: " + c.err);
  }
}

TEST_F(FormTest, NoNewAlarmBeyondTenThousand) {
  db::Alarm a;
  a.Name = "a";
  a.Time = "07:00";
  a.Trigger = "once";
  alarms.Edit([&](auto& list) {
    // Copies one alarm 10,000 times, exactly the limit, and then numbers the copies from 1 so that
    // no two share an ID.
    list.assign(10000, a);
    for (size_t i = 0; i < list.size(); ++i) list[i].ID = static_cast<int64_t>(i) + 1;
  });
  // The refusal below happens without a store call, so the count must come from the list the model
  // has loaded; without this reload it would not know of these alarms.
  refresh();
  alarms.ClearCalls();
  open();
  fill("x", "", "07:30", "once", "default");
  press({"enter"});
  ASSERT_TRUE(m->State().form);
  EXPECT_EQ(m->State().form->err(), "too many alarms (at most 10000)");
  EXPECT_TRUE(alarms.Calls().empty());
  // Editing one of them still works.
  const db::Alarm first = m->State().alarms[0];
  open(&first);
  press({"enter"});
  EXPECT_FALSE(m->State().form);
}

// Each row gives what is typed, what must be stored, and the status. With the clock at Thursday
// 00:00, 07:30 is 7 h 30 min away, and the cron row for Monday to Friday rings on the same day. "0
// 0 30 2 *" is valid but asks for 30 February, so it is saved and said never to ring. A missing
// sound file does not prevent saving either.
TEST_F(FormTest, NewAlarmIsStoredTrimmedAndEnabled) {
  struct Case {
    std::string time, trigger, sound;
    std::string storedTime, storedTrigger, storedSound;
    std::string status;  // the clock stands at Thursday 1 January 1970, 00:00 UTC
  } cases[] = {
      {" 07:30 ", "", "  ", "07:30", "once", "default",
       "Alarm created; next ring Thu 1 Jan 07:30 (in 7 h 30 min)"},
      {"06:00", " once ", " /a b.wav ", "06:00", "once", "/a b.wav",
       // A sound file that cannot be read is named at once.
       "Alarm created; next ring Thu 1 Jan 06:00 (in 6 h 0 min); sound file not found, the bell "
       "will ring"},
      {"", " 30 7 * * 1-5 ", "default", "", "30 7 * * 1-5", "default",
       "Alarm created; next ring Thu 1 Jan 07:30 (in 7 h 30 min)"},
      {"", "0 0 30 2 *", "default", "", "0 0 30 2 *", "default", "Alarm created; it never rings"},
  };
  for (const auto& c : cases) {
    alarms.Edit([](auto& list) { list.clear(); });
    (void)m->Update(ui::ServerErrorMsg{"old"});
    open();
    fill("  Wake up ", " work days ", c.time, c.trigger, c.sound);
    press({"enter"});
    ASSERT_FALSE(m->State().form) << (m->State().form ? m->State().form->err() : "");
    ASSERT_EQ(alarms.Alarms().size(), 1u);
    const db::Alarm a = alarms.Alarms()[0];
    EXPECT_EQ(a.Name, "Wake up");
    EXPECT_EQ(a.Description, "work days");
    EXPECT_EQ(a.Time, c.storedTime);
    EXPECT_EQ(a.Trigger, c.storedTrigger);
    EXPECT_EQ(a.SoundPath, c.storedSound);
    EXPECT_TRUE(a.Enabled);
    EXPECT_EQ(m->State().mode, ui::modeList);
    // Replaces whatever the earlier server error left in the status line.
    EXPECT_EQ(m->State().statusMsg, c.status);
    EXPECT_EQ(m->State().alarms, alarms.Alarms());  // the list was reloaded
  }
}

TEST_F(FormTest, EditWritesBackTheEnabledStateOfTheOpening) {
  for (bool enabledAtOpening : {true, false}) {
    alarms.Edit([](auto& list) { list.clear(); });
    alarms.ClearCalls();
    int64_t id = alarms.Add({.Name = "Old",
                             .Time = "07:30",
                             .Trigger = "once",
                             .SoundPath = "default",
                             .Enabled = enabledAtOpening});
    refresh();
    ASSERT_EQ(m->State().alarms.size(), 1u);
    // A copy taken from the model's own list, so open() finds the alarm already listed and does
    // not touch the store.
    db::Alarm copy = m->State().alarms[0];
    open(&copy);
    // Meanwhile the alarm changes in the store (it fired and switched itself off, or was
    // toggled through the API) and the list is reloaded: the form is not affected.
    alarms.Edit([&](auto& list) { list[0].Enabled = !enabledAtOpening; });
    // The model's list now shows the flipped flag while the open form still holds the alarm as it
    // was.
    refresh();
    EXPECT_EQ(m->State().form->fields()[0], "Old");

    press({"ctrl+u", "N", "e", "w", "enter"});
    ASSERT_FALSE(m->State().form);
    // The first "list" is the refresh before opening, the second the one after the change in the
    // store; saving then makes one update and reloads. An update, not a create, keeps the ID.
    EXPECT_EQ(alarms.Calls(),
              (std::vector<std::string>{"list", "list", "update " + std::to_string(id), "list"}));
    ASSERT_EQ(alarms.Alarms().size(), 1u);
    EXPECT_EQ(alarms.Alarms()[0].ID, id);
    EXPECT_EQ(alarms.Alarms()[0].Name, "New");
    // The form's value wins: for an alarm opened as enabled the store held false just before the
    // save and holds true after it.
    EXPECT_EQ(alarms.Alarms()[0].Enabled, enabledAtOpening);
    // An alarm that is off has no next ring to tell.
    EXPECT_EQ(m->State().statusMsg, enabledAtOpening
                                        ? "Alarm updated; next ring Thu 1 Jan 07:30 (in 7 h 30 min)"
                                        : "Alarm updated");
    EXPECT_EQ(m->State().alarms[0].Name, "New");
    EXPECT_EQ(m->State().cursor, 0);
  }
}

TEST_F(FormTest, FailedStoreKeepsTheFormAndEscStoresNothing) {
  alarms.FailWrites(true);
  open();
  fill("Wake", "", "07:30", "once", "default");
  press({"enter"});
  ASSERT_TRUE(m->State().form);
  // The store's own message is shown after "Save failed: ", and the form stays open with its
  // texts, so nothing has to be typed again.
  EXPECT_EQ(m->State().form->err(), "Save failed: database is locked");
  EXPECT_EQ(m->State().form->fields(), (Fields{"Wake", "", "07:30", "once", "default"}));
  EXPECT_EQ(m->State().mode, ui::modeForm);
  EXPECT_EQ(m->State().statusMsg, "");

  // Still usable: the error goes with the next edit, and Esc closes without storing.
  press({"x"});
  EXPECT_EQ(m->State().form->err(), "");
  // Writes would succeed from here on, so the empty store below shows that Esc did not try one,
  // rather than that it failed.
  alarms.FailWrites(false);
  (void)m->Update(ui::ServerErrorMsg{"something"});
  press({"esc"});
  EXPECT_FALSE(m->State().form);
  EXPECT_EQ(m->State().mode, ui::modeList);
  EXPECT_EQ(m->State().statusMsg, "");
  EXPECT_TRUE(alarms.Alarms().empty());
  // The failed attempt is recorded as well. Neither it nor closing the form reloads the list.
  EXPECT_EQ(alarms.Calls(), (std::vector<std::string>{"create"}));
}

TEST_F(FormTest, ViewShowsTheEndOfALongValue) {
  const std::string name = "abcdefghijklmnopqrstuvwxyz01234";  // 31 characters
  open();
  // A value has 30 cells. While the field is active one is taken by the cursor, leaving 29 for the
  // text, so the first two of the 31 characters are dropped and the row starts at "c". Once the
  // field is left all 30 are free and it starts at "b".
  type(name);
  EXPECT_EQ(lines(stripSgr(m->State().form->View(m->State().theme))),
            (std::vector<std::string>{
                "Add Alarm",
                "",
                "         Name: cdefghijklmnopqrstuvwxyz01234█                                 ",
                "  Description:                                (optional)                      ",
                " Time (HH:MM):                                e.g. 07:30                      ",
                "      Trigger: once                           'once' or cron: 30 7 * * 1-5    ",
                "        Sound: default                        'default' or path to sound file ",
            }));
  press({"tab"});
  // Sets the error directly, without a save, to show that it adds a blank line and its own row
  // under the fields and leaves their layout alone.
  m->State().form->showError("Name is required");
  EXPECT_EQ(lines(stripSgr(m->State().form->View(m->State().theme))),
            (std::vector<std::string>{
                "Add Alarm",
                "",
                "         Name: bcdefghijklmnopqrstuvwxyz01234                                 ",
                "  Description: █                              (optional)                      ",
                " Time (HH:MM):                                e.g. 07:30                      ",
                "      Trigger: once                           'once' or cron: 30 7 * * 1-5    ",
                "        Sound: default                        'default' or path to sound file ",
                "",
                "  Error: Name is required",
            }));
}

TEST_F(FormTest, ViewNeverCutsACharacterNorDrawsControlCharacters) {
  db::Alarm a{.ID = 1,
              .Name =
                  "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                  "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                  "a",  // eleven € and a: 34 bytes
              .Description = "evil\x1b[2Jtext\n",
              .Time = "07:30",
              .Trigger = "once",
              .SoundPath = "default",
              .Enabled = true};
  open(&a);
  // Moves the cursor on to the time, so that neither the name nor the description is drawn with a
  // block in it.
  press({"tab", "tab"});
  auto ls = lines(stripSgr(m->State().form->View(m->State().theme)));
  // Title, blank line and five fields. The line break inside the description must not add a row.
  ASSERT_EQ(ls.size(), 7u);
  EXPECT_EQ(ls[0], "Edit Alarm");
  // Cells, not bytes: twelve cells in 34 bytes are shown whole.
  EXPECT_EQ(ls[2],
            "         Name: "
            "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
            "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
            "a" +
                std::string(18 + 1 + 32, ' '));
  // stripSgr removes only colour sequences, so an escape character drawn from the description
  // would still be found here. It and the line break are each shown as U+FFFD.
  EXPECT_EQ(ls[3].find('\x1b'), std::string::npos);
  EXPECT_NE(ls[3].find("evil\xef\xbf\xbd[2Jtext\xef\xbf\xbd"), std::string::npos);
  // Shown replaced, stored as it is.
  EXPECT_EQ(m->State().form->fields()[1], "evil\x1b[2Jtext\n");

  // Wide characters take two cells; the window never starts in the middle of one.
  const db::Alarm wide{.ID = 2,
                       .Name = "x" + repeatText("\xe6\x97\xa5", 16),  // 33 cells
                       .Trigger = "once",
                       .SoundPath = "default"};
  open(&wide);
  // Leaves the name, so that all 30 cells are free for its text.
  press({"tab"});
  ls = lines(stripSgr(m->State().form->View(m->State().theme)));
  // Of the 33 cells three must go: the "x" with one and the first wide character with two. The
  // remaining fifteen fill the 30 cells exactly, with no padding.
  EXPECT_EQ(ls[2], "         Name: " + repeatText("\xe6\x97\xa5", 15) + std::string(1 + 32, ' '));
}

TEST_F(FormTest, ViewUsesTheThemeStyles) {
  // Without colour the styles could render alike, and the checks below could not tell them apart.
  ProfileGuard colour(style::Profile::TrueColor);
  open();
  press({"enter"});  // the name is empty
  auto ls = lines(m->State().form->View(m->State().theme));
  ASSERT_EQ(ls.size(), 9u);
  // Only meaningful when the two styles render differently.
  ASSERT_NE(m->State().theme.FormActiveStyle.Render("x"),
            m->State().theme.FormLabelStyle.Render("x"));
  EXPECT_EQ(ls[0], m->State().theme.TitleStyle.Render("Add Alarm"));
  // The cursor and its padding, 1 + 29 cells, are rendered as one piece, so the active style
  // covers the full width of the field and not only its text.
  EXPECT_NE(ls[2].find(m->State().theme.FormActiveStyle.Render("█" + std::string(29, ' '))),
            std::string::npos);
  // Row 5 is the trigger, which is not active: "once" and 26 spaces carry the label style, and the
  // hint, padded to 32 cells, the help style.
  EXPECT_NE(ls[5].find(m->State().theme.FormLabelStyle.Render("once" + std::string(26, ' '))),
            std::string::npos);
  EXPECT_NE(ls[5].find(m->State().theme.HelpStyle.Render("'once' or cron: 30 7 * * 1-5    ")),
            std::string::npos);
  EXPECT_EQ(ls[8], m->State().theme.FormErrorStyle.Render("  Error: Name is required"));
}

}  // namespace
