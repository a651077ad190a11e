/*
 * Drives the settings form through a model built on fakes: stored settings become field texts,
 * keys edit them, and enter checks them and saves, or leaves the form open with an error. The
 * fixture's tests press keys through ui::handleKey and run the held store work after each one, so
 * a save has been answered before the next key or check. Settings placed in the fake store need a
 * new model before the form is opened. Two tests stand outside the fixture: one saves to a real
 * SQLite file, the other looks at the status line at start.
 */
#include "ui/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "db/store.hpp"
#include "fakes.hpp"
#include "scheduler/scheduler.hpp"
#include "style/style.hpp"
#include "support/temp_dir.hpp"
#include "ui/model.hpp"
#include "ui/theme.hpp"

namespace {

using uitest::FakeAlarmStore;
using uitest::FakePlayer;
using uitest::FakeSettingsStore;
using uitest::lines;
using uitest::ProfileGuard;
using uitest::stripSgr;

// The values serve both as the form's tab order and as indices into fields(), so they must follow
// the form exactly. A field added in the middle shifts the ones after it, and the tests that count
// key presses with them.
enum Field {
  kSnooze = 0,
  kTimeout,
  kDefaultSound,
  kBlinkOn,
  kBlinkOff,
  kClockColor,
  kAlarmColor,
  kShowSeconds,
  kServerURL,
  kServerPass,
  kAPIPass,
  kPoll,
  kCrescEnabled,
  kCrescStart,
  kCrescEnd,
  kCrescDuration,
  kScript,
};

// The constructor has already built a model by the time a test body runs. A test that changes
// store.stored therefore calls makeModel() again before open().
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() { makeModel(); }

  // Both clocks stand still at their epoch and detached commands are dropped, so nothing here
  // depends on real time or starts a process.
  void makeModel() {
    ui::Environment env;
    env.wallNow = [] { return std::chrono::system_clock::time_point{}; };
    env.monoNow = [] { return std::chrono::steady_clock::time_point{}; };
    env.runDetached = [](std::vector<std::string>) {};
    // Store work waits in held until press() runs it; without that step a save would never be
    // answered.
    env.storeWork = held.Hook();
    m = ui::NewModel(store, alarms, events, player, false, date::locate_zone("UTC"), env);
  }

  // Opens the form with the settings key.
  void open() {
    // A form left open by an earlier case is abandoned first, so its edits do not leak into the
    // new one.
    if (m->State().config) press({"esc"});
    ui::handleKey(*m, "c");
    // A fatal assertion in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(m->State().config);
  }

  // Stops as soon as the form is closed, so keys after a successful enter or an esc are not sent
  // on to the list.
  void press(const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      if (!m->State().config) return;
      ui::handleKey(*m, k);
      // The save runs on the store worker; here it runs at once.
      held.RunAll([&](const ui::Msg& msg) { (void)m->Update(msg); });
    }
  }

  // Moves forward to a field.
  void go(int field) {
    while (m->State().config && m->State().config->active() != field) press({"tab"});
  }

  // Types a text into a field in place of what it holds.
  void type(int field, const std::string& text) {
    // go() only tabs forward and relies on the wrap to reach an earlier field: from kClockColor
    // (5) to kSnooze (0) takes 12 tabs. A number that is no field would keep it looping.
    go(field);
    // Typing adds to the text already there, so the field is emptied first.
    press({"ctrl+u"});
    // Sends one key per byte, so the text must be ASCII; a multi-byte character would arrive in
    // pieces. Tests with such text hand whole characters to press().
    for (char c : text) press({std::string(1, c)});
  }

  using Fields = std::array<std::string, ui::kConfigFieldCount>;

  FakeAlarmStore alarms;
  FakeSettingsStore store;
  uitest::HeldStoreCalls held;
  FakePlayer player;
  scheduler::EventQueue events{1};
  // Declared last and so destroyed first, while the stores, queue and player it was given still
  // exist.
  std::unique_ptr<ui::Model> m;
};

TEST_F(ConfigTest, OpensWithTheSettingsAsText) {
  store.stored.SnoozeMinutes = -3;  // stored values are shown as they are, in range or not
  store.stored.ServerPassword = "pw";
  store.stored.ShowSeconds = false;
  store.stored.CrescendoEnabled = true;
  makeModel();
  open();
  // Numbers and booleans appear as text, in the order of Field; the texts not set above are the
  // defaults.
  EXPECT_EQ(m->State().config->fields(),
            (Fields{"-3", "5", "default", "1000", "500", "#00FF88", "#FF4444", "false", "", "pw",
                    "", "5", "true", "20", "100", "60", ""}));
  EXPECT_EQ(m->State().config->active(), 0);
  EXPECT_EQ(m->State().config->err(), "");
}

// Each case types its edits into a fresh form and presses enter. An empty err means the save must
// succeed and change just what want changes; otherwise the form must stay open with that message
// and nothing may be stored.
TEST_F(ConfigTest, ChecksInOrderWithTheirMessages) {
  using Edits = std::vector<std::pair<int, std::string>>;
  struct Case {
    // Applied in this order, which need not be the form's; the order of the checks is fixed by the
    // form.
    Edits edits;
    std::string err;                          // empty: saved
    std::function<void(db::Settings&)> want;  // the change to the defaults when saved
    // Stored before the form opens, for text that cannot be typed.
    std::function<void(db::Settings&)> stored = nullptr;
  } cases[] = {
      {{{kSnooze, "0"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "61"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "5.0"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "five"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, ""}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "+"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "+-5"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "5 5"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "99999999999999999999"}}, "Snooze must be 1-60 minutes"},
      {{{kSnooze, "60"}}, "", [](db::Settings& s) { s.SnoozeMinutes = 60; }},
      {{{kSnooze, " 5 "}}, "", [](db::Settings& s) { s.SnoozeMinutes = 5; }},
      {{{kSnooze, "+7"}}, "", [](db::Settings& s) { s.SnoozeMinutes = 7; }},
      {{{kSnooze, "1"}}, "", [](db::Settings& s) { s.SnoozeMinutes = 1; }},
      {{{kTimeout, "0"}}, "Timeout must be 1-60 minutes"},
      {{{kBlinkOn, "99"}}, "Blink on must be 100-5000 ms"},
      {{{kBlinkOn, "100"}}, "", [](db::Settings& s) { s.BlinkOnMs = 100; }},
      {{{kBlinkOff, "5001"}}, "Blink off must be 100-5000 ms"},
      {{{kClockColor, "#00ff88"}}, "", [](db::Settings& s) { s.ColorClock = "#00ff88"; }},
      {{{kClockColor, " #00FF88 "}}, "", [](db::Settings& s) { s.ColorClock = "#00FF88"; }},
      {{{kClockColor, "#aBcDeF"}}, "", [](db::Settings& s) { s.ColorClock = "#aBcDeF"; }},
      {{{kClockColor, "00FF88"}}, "Clock color must be hex like #00FF88"},
      {{{kClockColor, "#00FF8"}}, "Clock color must be hex like #00FF88"},
      {{{kClockColor, "#00FF88A"}}, "Clock color must be hex like #00FF88"},
      {{{kClockColor, "#00FG88"}}, "Clock color must be hex like #00FF88"},
      {{{kAlarmColor, "red"}}, "Alarm color must be hex like #FF4444"},
      {{{kPoll, "61"}}, "Poll seconds must be 1-60"},
      {{{kCrescStart, "101"}}, "Crescendo start must be 0-100%"},
      {{{kCrescStart, "-1"}}, "Crescendo start must be 0-100%"},
      {{{kCrescEnd, "151"}}, "Crescendo end must be 0-150%"},
      {{{kCrescEnd, "150"}}, "", [](db::Settings& s) { s.CrescendoEndPct = 150; }},
      {{{kCrescDuration, "0"}}, "Crescendo duration must be 1-300 seconds"},
      {{{kCrescDuration, "300"}}, "", [](db::Settings& s) { s.CrescendoDurationS = 300; }},
      {{{kCrescStart, "100"}, {kCrescEnd, "0"}},
       "",
       [](db::Settings& s) {
         // Start and end are checked each against its own range, not against each other, so a ramp
         // from 100 down to 0 is accepted.
         s.CrescendoStartPct = 100;
         s.CrescendoEndPct = 0;
       }},
      // Only the first failure is shown.
      {{{kSnooze, "0"}, {kTimeout, "0"}}, "Snooze must be 1-60 minutes"},
      {{{kCrescDuration, "0"}, {kClockColor, "x"}}, "Clock color must be hex like #00FF88"},
      {{{kCrescEnd, "999"}, {kPoll, "0"}, {kAlarmColor, ""}},
       "Alarm color must be hex like #FF4444"},
      // Texts are trimmed and never checked.
      {{{kDefaultSound, "   "}, {kServerURL, " http://h:9119 "}, {kAPIPass, " p w "}},
       "",
       [](db::Settings& s) {
         // A sound of blanks only is empty once trimmed and is saved as "default". Trimming
         // touches the ends alone: " p w " keeps its inner space. The script is stored with tabs
         // around it because a typed tab would move to the next field.
         s.DefaultSound = "default";
         s.ServerURL = "http://h:9119";
         s.APIPassword = "p w";
         s.CallbackScript = "/bin/hook";
       },
       [](db::Settings& s) { s.CallbackScript = "\t/bin/hook\t"; }},
  };
  for (const auto& c : cases) {
    // The fake store is shared by all cases, so the settings and the save count left by the
    // previous case are reset before the new model is built.
    store.stored = db::DefaultSettings();
    if (c.stored) c.stored(store.stored);
    store.saves = 0;
    makeModel();
    open();
    for (const auto& [field, text] : c.edits) type(field, text);
    // Taken before enter, to show that a refused save leaves the texts as typed, untrimmed and
    // uncorrected.
    auto typed = m->State().config->fields();
    press({"enter"});
    // Failures are labelled with the text of the first edit only, so cases with the same text look
    // alike in the output.
    std::string label = c.edits.front().second;
    if (c.err.empty()) {
      EXPECT_FALSE(m->State().config)
          << label << ": " << (m->State().config ? m->State().config->err() : "");
      db::Settings want = db::DefaultSettings();
      // Called without a check: a case with an empty err must supply want, or the empty
      // std::function throws.
      c.want(want);
      EXPECT_EQ(store.stored, want) << label;
      // The model must take over the same trimmed values that were stored, not the typed ones.
      EXPECT_EQ(m->State().settings, want) << label;
      continue;
    }
    ASSERT_TRUE(m->State().config) << label;
    EXPECT_EQ(m->State().config->err(), c.err) << label;
    EXPECT_EQ(m->State().config->fields(), typed) << label;
    // The count shows that the store was not even asked, which comparing the settings alone would
    // not.
    EXPECT_EQ(store.saves, 0) << label;
    EXPECT_EQ(m->State().mode, ui::modeConfig);
    // Comparing with the defaults works because no failing case sets stored.
    EXPECT_EQ(m->State().settings, db::DefaultSettings());
  }
}

TEST_F(ConfigTest, BooleanFieldsToggleAndIgnoreTyping) {
  open();
  // A marker text: whether it is still there tells which keys count as an edit, since an edit
  // clears the error.
  m->State().config->showError("kept");
  go(kShowSeconds);
  press({" "});
  EXPECT_EQ(m->State().config->fields()[kShowSeconds], "false");
  EXPECT_EQ(m->State().config->err(), "kept");  // a toggle is not an edit of the text
  // The space turns "false" back into "true"; the three printable keys after it must change
  // nothing.
  press({" ", "x", "T", "~"});
  EXPECT_EQ(m->State().config->fields()[kShowSeconds], "true");
  EXPECT_EQ(m->State().config->err(), "kept");
  // Clearing is an edit even on a boolean: it leaves the field empty, neither true nor false, and
  // removes the error.
  press({"ctrl+u"});
  EXPECT_EQ(m->State().config->fields()[kShowSeconds], "");
  EXPECT_EQ(m->State().config->err(), "");

  // Elsewhere a space is typed, and the save trims it away.
  press({"up", "up", "up", "up", "up", "up", "up", " "});
  // Seven ups lead from kShowSeconds (7) to kSnooze (0), where the eighth key, a space, is added
  // to "5".
  ASSERT_EQ(m->State().config->active(), kSnooze);
  EXPECT_EQ(m->State().config->fields()[kSnooze], "5 ");

  press({"enter"});
  ASSERT_FALSE(m->State().config);
  EXPECT_FALSE(store.stored.ShowSeconds);  // empty saves as false
  EXPECT_EQ(store.stored.SnoozeMinutes, 5);

  open();
  EXPECT_EQ(m->State().config->fields()[kShowSeconds], "false");
  go(kCrescEnabled);
  // Space turns "true" into "false" and other text into "true"; the empty field shows the second
  // half.
  press({"ctrl+u", " "});
  EXPECT_EQ(m->State().config->fields()[kCrescEnabled], "true");  // from empty, space sets true
  press({"backspace"});
  EXPECT_EQ(m->State().config->fields()[kCrescEnabled], "tru");
  // A damaged boolean is not refused: "tru" passes the checks and is stored as false.
  press({"enter"});
  ASSERT_FALSE(m->State().config);
  EXPECT_FALSE(store.stored.CrescendoEnabled);  // only exactly "true" is true
}

TEST_F(ConfigTest, TextFieldsTakeAnyTextNumbersAndColoursOnlyAscii) {
  const std::string cafe = "Caf\xc3\xa9 \xe2\x98\x95 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  struct Case {
    int field;
    // An entry in square brackets stands for a paste: the brackets are dropped and the rest
    // arrives at once. A line break in it, "\n" or "\r\n", becomes one space, and the direction
    // mark before "ab" is removed.
    std::vector<std::string> keys;
    std::string after;
  } cases[] = {
      {kDefaultSound, {"/", "s", "\xc3\xa9", "[x\ny]"}, "/s\xc3\xa9x y"},
      {kServerURL, {"[http://h:9119/\xe6\x97\xa5]"}, "http://h:9119/\xe6\x97\xa5"},
      {kServerPass, {"[" + cafe + "]"}, cafe},
      {kAPIPass,
       {"\xe2\x98\x95",
        "[\xe2\x80\xae"
        "ab]"},
       "\xe2\x98\x95"
       "ab"},
      {kScript, {"[/bin/x\r\n]"}, "/bin/x "},
      // Numbers and colours take what could be typed there, pasted or not.
      {kSnooze,
       {"\xc3\xa9",
        "[1\xc3\xa9"
        "2]"},
       "12"},
      {kClockColor,
       {"[#00ff\xe2\x98\x95"
        "88]"},
       "#00ff88"},
      // A boolean takes no text at all.
      {kShowSeconds, {"[true]", "\xc3\xa9"}, ""},
  };
  // All cases share one model. open() leaves the previous form with esc, so nothing is saved
  // between them.
  for (const auto& c : cases) {
    open();
    go(c.field);
    press({"ctrl+u"});
    press(c.keys);
    EXPECT_EQ(m->State().config->fields()[static_cast<std::size_t>(c.field)], c.after) << c.field;
  }
}

// With 17 fields, up from 0 gives 16 and tab from there gives 0; two steps back from 0 give 15.
TEST_F(ConfigTest, NavigationWrapsAtBothEnds) {
  open();
  press({"up"});
  EXPECT_EQ(m->State().config->active(), kScript);
  press({"tab"});
  EXPECT_EQ(m->State().config->active(), kSnooze);
  press({"shift+tab", "shift+tab"});
  EXPECT_EQ(m->State().config->active(), kCrescDuration);
}

TEST_F(ConfigTest, PasswordsAreMaskedOneStarPerCharacter) {
  store.stored.ServerPassword = "p\xc3\xa4ss";  // four characters, five bytes
  store.stored.APIPassword = "secret";
  makeModel();
  open();
  auto ls = lines(stripSgr(m->State().config->View(m->State().theme)));
  // The checks below pick rows by number, so the row count is settled first.
  ASSERT_EQ(ls.size(), 29u);
  EXPECT_EQ(ls[17],
            "   Server pass: ****                           password to auth with server    ");
  EXPECT_EQ(ls[18],
            "  API password: ******                         password for incoming API requests");
  go(kAPIPass);
  press({"x", "y"});
  ls = lines(stripSgr(m->State().config->View(m->State().theme)));
  // Six stored characters and two typed ones give eight stars, then the cursor, which only the
  // active field shows.
  EXPECT_EQ(ls[18],
            "  API password: ********█                      password for incoming API requests");
  // The mask is a matter of drawing alone; the field keeps the real text, which is what a save
  // needs.
  EXPECT_EQ(m->State().config->fields()[kAPIPass], "secretxy");
  EXPECT_EQ(stripSgr(m->State().config->View(m->State().theme)).find("secret"), std::string::npos);
}

TEST_F(ConfigTest, ViewHas29LinesAnd31WithAnError) {
  // Labels are right-aligned in 14 columns, values padded to 30 with the cursor counted in, and
  // help texts padded to 32. Longer help, as on the script row, is not cut.
  const std::vector<std::string> want = {
      "Settings",
      "",
      "",
      "─── Alarm ───",
      "  Snooze (min): 5█                             1-60                            ",
      " Timeout (min): 5                              1-60, auto-dismiss firing alarm ",
      " Default sound: default                        'default' or path to sound file ",
      "",
      "─── Display ───",
      " Blink on (ms): 1000                           100-5000                        ",
      "Blink off (ms): 500                            100-5000                        ",
      "   Clock color: #00FF88                        hex e.g. #00FF88                ",
      "   Alarm color: #FF4444                        hex e.g. #FF4444                ",
      "  Show seconds: true                           space to toggle                 ",
      "",
      "─── Network ───",
      "    Server URL:                                empty=local, or http://host:9119",
      "   Server pass:                                password to auth with server    ",
      "  API password:                                password for incoming API requests",
      "    Poll (sec): 5                              1-60, client poll frequency     ",
      "",
      "─── Crescendo (pactl) ───",
      "       Enabled: false                          space to toggle                 ",
      "       Start %: 20                             0-100, starting volume          ",
      "         End %: 100                            0-150, ending volume (>100 = overdrive)",
      "  Duration (s): 60                             1-300, ramp duration in seconds ",
      "",
      "─── Hooks ───",
      "   Script path:                                called with: start|dismiss|snooze|timeout "
      "<name>",
  };
  open();
  EXPECT_EQ(lines(stripSgr(m->State().config->View(m->State().theme))), want);

  type(kSnooze, "0");
  press({"enter"});
  // An error changes nothing above it: only the typed value in row 4 differs, and a blank row and
  // the message bring 29 rows to 31.
  std::vector<std::string> withErr = want;
  withErr[4] = "  Snooze (min): 0█                             1-60                            ";
  withErr.push_back("");
  withErr.push_back("  Error: Snooze must be 1-60 minutes");
  EXPECT_EQ(lines(stripSgr(m->State().config->View(m->State().theme))), withErr);
}

TEST_F(ConfigTest, ViewDrawsHeadingsAndValuesInTheirStyles) {
  // Colours must be on here, or styled and plain text would be the same and the style checks would
  // prove nothing.
  ProfileGuard guard(style::Profile::TrueColor);
  store.stored.CallbackScript = "/x\x1b]0;t\x07";
  makeModel();
  open();
  auto ls = lines(m->State().config->View(m->State().theme));
  // Only meaningful when the two styles render differently.
  ASSERT_NE(m->State().theme.FormActiveStyle.Render("x"),
            m->State().theme.FormLabelStyle.Render("x"));
  EXPECT_EQ(ls[0], m->State().theme.TitleStyle.Render("Settings"));
  EXPECT_EQ(ls[3], m->State().theme.DividerStyle.Render("─── Alarm ───"));
  // The value, its cursor and the padding are styled as one piece: two columns of text and 28
  // spaces fill the 30.
  EXPECT_NE(ls[4].find(m->State().theme.FormActiveStyle.Render("5█" + std::string(28, ' '))),
            std::string::npos);
  EXPECT_NE(ls[5].find(m->State().theme.FormLabelStyle.Render(" Timeout (min):")),
            std::string::npos);
  // The stored text is shown with its control characters replaced.
  EXPECT_EQ(ls[28].find('\x07'), std::string::npos);
  // Both the escape and the bell become U+FFFD. Only the bell is searched for by itself above,
  // because the styling puts escape bytes of its own into the row.
  EXPECT_NE(ls[28].find("/x\xef\xbf\xbd]0;t\xef\xbf\xbd"), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveKeepsEverythingAndEscChangesNothing) {
  // The fake then returns its error before it counts or stores anything, which is why saves is
  // still 0 at the end.
  store.failSave = true;
  open();
  type(kSnooze, "9");
  type(kClockColor, "#0000FF");
  auto typed = m->State().config->fields();
  press({"enter"});
  ASSERT_TRUE(m->State().config);
  // The store's own message follows the fixed prefix unchanged.
  EXPECT_EQ(m->State().config->err(), "Save failed: attempt to write a readonly database");
  EXPECT_EQ(m->State().config->fields(), typed);
  EXPECT_EQ(m->State().mode, ui::modeConfig);
  EXPECT_EQ(m->State().settings, db::DefaultSettings());
  // The typed colour must not reach the theme until a save has succeeded.
  EXPECT_EQ(m->State().theme.ClockStyle.foreground, "#00FF88");

  (void)m->Update(ui::ServerErrorMsg{"x"});
  press({"esc"});
  EXPECT_FALSE(m->State().config);
  EXPECT_EQ(m->State().mode, ui::modeList);
  // Leaving the form also clears the server error that arrived while it was open.
  EXPECT_EQ(m->State().statusMsg, "");
  EXPECT_EQ(m->State().settings, db::DefaultSettings());
  EXPECT_EQ(m->State().theme.ClockStyle.foreground, "#00FF88");
  EXPECT_EQ(store.saves, 0);

  open();  // the next opening shows what is in force
  EXPECT_EQ(m->State().config->fields()[kSnooze], "5");
}

// The real store refuses one key half way through a save: the form stays open
// with the cause, and every stored value is the one from before.
TEST(ConfigSave, ARefusedValueStoresNoneAndKeepsTheFormOpen) {
  // Declared before the store, so the directory outlives the open database.
  lumo_test::TempDir dir;
  auto opened = db::Store::OpenPath(dir / "lumo.db", date::locate_zone("UTC"));
  ASSERT_TRUE(opened) << opened.error().message();
  db::Store& store = **opened;
  db::Settings before = db::DefaultSettings();
  // Differs from the default of 5, so the old settings can be told from defaults at the end.
  before.SnoozeMinutes = 7;
  ASSERT_TRUE(store.SaveSettings(before));
  // A second connection to the same file plants the trigger and is closed before the form saves.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "lumo.db").c_str(), &raw), SQLITE_OK);
  // ABORT undoes only the refused statement. Earlier updates in the same transaction would stand,
  // so keeping the old snooze value is up to the save itself.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = "
                         "'poll_seconds' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  FakeAlarmStore alarms;
  FakePlayer player;
  scheduler::EventQueue events{1};
  uitest::HeldStoreCalls held;
  ui::Environment env;
  env.runDetached = [](std::vector<std::string>) {};
  env.storeWork = held.Hook();
  auto m = ui::NewModel(store, alarms, events, player, false, date::locate_zone("UTC"), env);
  (void)m->Update(tui::WindowSizeMsg{120, 60});
  // Unlike the fixture's press(), this sends the key through Update(), the way a terminal key
  // arrives.
  auto press = [&](const std::string& key) {
    (void)m->Update(tui::KeyMsg{key});
    held.RunAll([&](const ui::Msg& msg) { (void)m->Update(msg); });
  };
  press("c");
  ASSERT_TRUE(m->State().config);
  press("ctrl+u");  // snooze: 7 -> 9, ahead of the refused key
  press("9");
  // The form opens on field 0, so kPoll (11) tabs reach the poll field. Its new value, 30, is in
  // range: the refusal has to come from the database, not from the form's checks.
  for (int i = 0; i < kPoll; ++i) press("tab");
  press("ctrl+u");
  press("3");
  press("0");
  press("enter");
  ASSERT_TRUE(m->State().config) << "the form stays open";
  EXPECT_EQ(m->State().mode, ui::modeConfig);
  EXPECT_TRUE(m->State().config->err().starts_with("Save failed: ")) << m->State().config->err();
  EXPECT_TRUE(m->State().config->err().ends_with("refused")) << m->State().config->err();
  EXPECT_NE(uitest::stripSgr(m->View()).find("Error: Save failed: "), std::string::npos);
  // Read back from the database, so a snooze of 9 left by a half-done save would show here.
  EXPECT_EQ(store.LoadSettings(), before);
  EXPECT_EQ(m->State().settings, before);
}

// A stored value that was not valid is said once on the status line at start,
// after what the program itself has to say.
TEST(ConfigLoad, InvalidStoredValuesAreSaidOnceAtStart) {
  FakeSettingsStore settings;
  // Two notes, to show how several are joined as well as where they go.
  settings.notes = {"Setting poll_seconds is not valid (0); using 5",
                    "Setting color_clock is not valid (red); using #00FF88"};
  FakeAlarmStore alarms;
  FakePlayer player;
  scheduler::EventQueue events{1};
  uitest::HeldStoreCalls held;
  ui::Environment env;
  env.storeWork = held.Hook();
  ui::StartOptions start;
  start.statusMsg = "TZ names no zone";
  auto m =
      ui::NewModel(settings, alarms, events, player, false, date::locate_zone("UTC"), env, start);
  // The start message comes first, then the notes in their order, all joined with "; ".
  EXPECT_EQ(m->State().statusMsg,
            "TZ names no zone; Setting poll_seconds is not valid (0); using 5; Setting color_clock "
            "is not valid (red); using #00FF88");
  // Said once: the next thing said replaces it.
  (void)m->Update(tui::KeyMsg{"c"});
  (void)m->Update(tui::KeyMsg{"esc"});
  EXPECT_EQ(m->State().statusMsg, "");
}

TEST_F(ConfigTest, SaveAppliesTheNewColoursToTheTheme) {
  open();
  type(kClockColor, "#0000ff");
  // The spaces are trimmed before the colour reaches the theme, as the checks on "#123456" show.
  type(kAlarmColor, " #123456 ");
  press({"enter"});
  ASSERT_FALSE(m->State().config);
  EXPECT_EQ(m->State().mode, ui::modeList);
  EXPECT_EQ(m->State().statusMsg, "Settings saved");
  EXPECT_EQ(store.saves, 1);
  EXPECT_EQ(m->State().settings.ColorClock, "#0000ff");
  EXPECT_EQ(m->State().theme.ClockStyle.foreground, "#0000ff");
  // One setting feeds several styles: the clock colour also marks the active field, and the alarm
  // colour also draws errors. The label style has a fixed colour and must not follow either.
  EXPECT_EQ(m->State().theme.FormActiveStyle.foreground, "#0000ff");
  EXPECT_EQ(m->State().theme.FormErrorStyle.foreground, "#123456");
  EXPECT_EQ(m->State().theme.AlarmFiringStyle.foreground, "#123456");
  EXPECT_EQ(m->State().theme.FormLabelStyle.foreground, "#AAAAAA");
}

}  // namespace
