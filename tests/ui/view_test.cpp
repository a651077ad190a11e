/*
 * Checks the screen a model draws, row by row, against one put together by hand. ViewTest builds a
 * ModelState over fakes with a fixed time, zone and size, and the tests then write its fields
 * directly. Its rows() drops colour and the outer blank rows, while Expect collects the wanted
 * rows section by section with centring of its own. Colour tests switch the profile to TrueColor
 * and search the raw output for rendered pieces instead. Order matters: a changed colour takes
 * effect through applySettings(), while a changed stored setting or zone needs remake(), which
 * throws away the state set before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/timezone.hpp"
#include "scheduler/scheduler.hpp"
#include "style/style.hpp"
#include "ui/config.hpp"
#include "ui/fakes.hpp"
#include "ui/form.hpp"
#include "ui/model.hpp"
#include "ui/theme.hpp"

namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// Removes SGR sequences, leaving the text as the terminal shows it.
std::string strip(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only ESC followed by "[" starts a sequence. A lone ESC stays in the text, so a control
    // character that leaked through the view would still show up in a comparison.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // The "[" is itself in the range 0x40 to 0x7E, so it has to be stepped over before looking
      // for the final byte. The loop's own ++i then drops that final byte; an unterminated
      // sequence swallows the rest of the text.
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view s) {
  // Starting with one empty row means that empty text gives one row, and a trailing newline gives
  // an empty last row, so rows and newlines always differ by one.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '\n')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// Every glyph here is one cell wide, so cells are code points.
int cellsOf(std::string_view s) {
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "▸" is three bytes but
  // adds 1. Wide or zero-width characters would be miscounted, so tests that use them measure with
  // style::Width.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string sp(int n) {
  // A negative count is clamped first, because the cast would turn it into an enormous length.
  return std::string(static_cast<std::size_t>(n > 0 ? n : 0), ' ');
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The screen expected from its sections, centred one by one.
struct Expect {
  int w;
  std::vector<std::string> rows;

  // Centres each line by its own width, so lines of different lengths start in different columns.
  // Use block() when they must keep a common left edge.
  void centred(const std::vector<std::string>& lines) {
    int widest = 0;
    for (const auto& l : lines) widest = std::max(widest, cellsOf(l));
    for (const auto& l : lines) {
      // The widest line decides for the whole group: once it fills the width, the narrower lines
      // stay at the left edge too and get no padding. Nothing is cut here, so a test with a
      // narrower screen has to push its cut rows itself.
      if (widest >= w) {
        rows.push_back(l);
        continue;
      }
      // An odd cell left over goes to the right: 21 cells in 120 leave 99, split into 49 and 50.
      const int left = (w - cellsOf(l)) / 2;
      rows.push_back(sp(left) + l + sp(w - cellsOf(l) - left));
    }
  }
  void line(std::string_view s) { centred({std::string(s)}); }
  // A styled multi-line block: a rectangle, padded on the right to its widest line.
  void block(std::vector<std::string> lines) {
    int widest = 0;
    for (const auto& l : lines) widest = std::max(widest, cellsOf(l));
    // After this padding the lines are equally wide, so centred() gives them the same left margin
    // and the block moves as a whole.
    for (auto& l : lines) l += sp(widest - cellsOf(l));
    centred(lines);
  }
};

// 76 cells wide, so it still fits a 78-cell screen with one blank on either side, but is cut on a
// 60-cell one.
constexpr std::string_view kListHelp =
    "j/k: navigate  a: add  e: edit  d: delete  space: toggle  c: config  q: quit";
constexpr std::string_view kFormHelp =
    "Tab: next field  Shift+Tab: prev field  Enter: save  Esc: cancel";
constexpr std::string_view kConfirmHelp = "y: confirm delete  n: cancel";
// 78 cells, the width of an alarm row: 2 for the cursor mark, 3 for the state sign, a gap, 18 for
// time or trigger, a gap, 22 for the name, a gap and 30 for the description. The description
// therefore starts after 48 cells.
constexpr std::string_view kHeader =
    "      Time/Trigger       Name                   Description                   ";

// The one enabled alarm "Wake" at 07:30, under the cursor.
const std::string kWakeRow = "▸  ●  07:30              Wake" + sp(49);

// The first two strings are easy to swap: the row shows the time when the trigger is "once" and
// the trigger text otherwise.
db::Alarm alarm(std::string time, std::string trigger, std::string name, std::string desc,
                bool enabled) {
  db::Alarm a;
  a.Time = std::move(time);
  a.Trigger = std::move(trigger);
  a.Name = std::move(name);
  a.Description = std::move(desc);
  a.SoundPath = "default";
  a.Enabled = enabled;
  return a;
}

class ViewTest : public ::testing::Test {
 protected:
  // More rows than any screen here needs, so that nothing is fitted.
  static constexpr int64_t kTall = 200;

  // Friday, 07 March 2025, 07:05:09 UTC: a whole even second, so the colon shows.
  const system_clock::time_point kNow = date::sys_days(date::year(2025) / 3 / 7) + 7h + 5min + 9s;

  void SetUp() override {
    // The colour profile lives outside the fixture, so it is set again before each test; otherwise
    // TrueColor from an earlier test would carry over.
    style::SetProfile(style::Profile::NoColor);
    zone_ = base::FindZone("UTC");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // model.
    ASSERT_NE(zone_, nullptr);
    remake(false);
  }

  // Replaces the model with a fresh one made from settings_.stored and zone_ as they are now.
  // Change those two first and call this after; alarms, mode, cursor and anything else set on the
  // old m_ are lost.
  void remake(bool client) {
    ui::Environment env;
    env.wallNow = [this] { return kNow; };
    env.runDetached = [](std::vector<std::string>) {};
    // The view is drawn from a state alone; here the state is made by hand.
    m_ = std::make_unique<ui::ModelState>(settings_, alarms_, events_, player_, client, zone_, env);
    m_->settings = settings_.stored;
    m_->startSettings = settings_.stored;
    applySettings();
    m_->width = 120;
    m_->height = kTall;
    m_->now = kNow;
  }

  // The theme is worked out from the settings once and then kept, so a test that edits a colour
  // must call this before it draws.
  void applySettings() { m_->theme = ui::Theme::FromSettings(m_->settings); }

  // The screen's rows without the blank ones that centre it in kTall rows.
  std::vector<std::string> rows() const {
    // Colour is removed before the blank test, since a row of spaces inside a colour sequence
    // would not count as blank. Blank rows between sections stay, so row numbers counted from the
    // top of the clock are stable.
    auto all = split(strip(m_->View()));
    auto isBlank = [](const std::string& r) {
      return r.find_first_not_of(' ') == std::string::npos;
    };
    while (!all.empty() && isBlank(all.back())) all.pop_back();
    auto first = std::find_if_not(all.begin(), all.end(), isBlank);
    // If no row had any text, the loop above has already emptied the list and this erases nothing.
    all.erase(all.begin(), first);
    return all;
  }

  // Clock, empty line, date and mode tag, centred in the model's width.
  void expectTop(Expect& e, std::string_view tag = "[Local]") const {
    e.block(split(ui::RenderBigClock(m_->now, zone_, m_->settings.BlinkOnMs,
                                     m_->settings.BlinkOffMs, m_->settings.ShowSeconds)));
    e.line("");
    e.line("Friday, 07 March 2025");
    e.line(tag);
  }
  void expectDivider(Expect& e) const {
    e.line("");
    // The rule follows the screen width up to 80 cells: 78 at width 78, but 80 at width 120.
    e.line(repeat("─", std::min<int>(e.w, 80)));
    e.line("");
  }
  void expectList(Expect& e, const std::vector<std::string>& alarmRows) const {
    // The title line is 76 cells, two fewer than the table. Centred on its own in 120 cells it
    // starts after 22 blanks, while the header and the rows start after 21.
    std::vector<std::string> lines = {"Alarms" + sp(70), "", std::string(kHeader)};
    lines.insert(lines.end(), alarmRows.begin(), alarmRows.end());
    e.centred(lines);
  }
  void expectBottom(Expect& e, std::string_view status, std::string_view help) const {
    // Without a status its blank row is missing as well, so a status makes the screen two rows
    // taller.
    if (!status.empty()) {
      e.line("");
      e.line(status);
    }
    e.line("");
    e.line(help);
  }

  uitest::FakeSettingsStore settings_;
  uitest::FakeAlarmStore alarms_;
  uitest::FakePlayer player_;
  scheduler::EventQueue events_{1};
  const date::time_zone* zone_ = nullptr;
  // Declared last so that it is destroyed first, before the fakes and the queue it was built with.
  std::unique_ptr<ui::ModelState> m_;
};

TEST_F(ViewTest, LoadingBeforeTheFirstSize) {
  m_->width = 0;
  m_->height = 0;
  // Compared without rows(), so the text must come back bare, with no padding around it.
  EXPECT_EQ(m_->View(), "Loading...");
}

TEST_F(ViewTest, EmptyListAt120) {
  Expect e{120, {}};
  expectTop(e);
  expectDivider(e);
  e.line("No alarms. Press 'a' to add one.");
  expectBottom(e, "", kListHelp);
  const auto got = rows();
  EXPECT_EQ(got, e.rows);
  // The figures the layout promises, spelled out.
  ASSERT_EQ(got.size(), 16u);
  // The clock takes rows 0 to 6 and row 7 is empty, which puts the date in row 8, the tag in row 9
  // and the divider in row 11. Other tests use these numbers too.
  EXPECT_EQ(got[8], sp(49) + "Friday, 07 March 2025" + sp(50));
  EXPECT_EQ(got[11], sp(20) + repeat("─", 80) + sp(20));
  // 25 blanks on the left of 120 cells mean that the face with seconds is at most 70 cells wide.
  EXPECT_EQ(got[0].substr(0, 25), sp(25));
}

TEST_F(ViewTest, AlarmRows) {
  // Text columns keep a blank before the next one: a name shows at most 21 of its 22 cells, so the
  // 23-cell "Morning standup meeting" becomes 20 cells and "~". The trigger may fill its 18 cells:
  // the 19-cell one is cut to 17 and "~".
  m_->alarms = {
      alarm("07:30", "once", "Wake", "Take pills", true),
      alarm("07:30", "30 7 * * 1-5", "Morning standup meeting", "", false),
      // 21 bytes whole; 29-byte description whole.
      alarm("08:00", "once", "abcdefghijklmnopqrstu", "abcdefghijklmnopqrstuvwxyz012", true),
      // 30-byte description cut to 28 + "~".
      alarm("09:00", "once", "x", "abcdefghijklmnopqrstuvwxyz0123", true),
      // Shortening counts cells, not bytes: 21 cells in 24 bytes are shown whole.
      alarm("10:00", "once", "Frühstück für Frösche", "", true),
      // A trigger longer than its column is cut with "~", so the row keeps its columns.
      alarm("00:00", "*/15 9-17 * * 1-5,6", "Long", "d", true),
      // Control characters are shown, not obeyed, before any shortening.
      alarm("11:00", "once", "\x1b[2Jboom", "tab\there", false),
      // 20 cells once the bell is made visible: whole.
      alarm("12:00", "0 12 * * *\t", "abcdefghijklmnopqrs\x07", "", true),
  };
  // The cursor is put on a disabled alarm, so the row must carry both the "▸" mark and the "○"
  // sign.
  m_->cursor = 1;
  Expect e{120, {}};
  expectTop(e);
  expectDivider(e);
  expectList(e,
             {
                 "   ●  07:30              Wake                   Take pills                    ",
                 "▸  ○  30 7 * * 1-5       Morning standup meet~                                ",
                 "   ●  08:00              abcdefghijklmnopqrstu  abcdefghijklmnopqrstuvwxyz012 ",
                 "   ●  09:00              x                      abcdefghijklmnopqrstuvwxyz01~ ",
                 "   ●  10:00              Frühstück für Frösche                                ",
                 "   ●  */15 9-17 * * 1-5~ Long                   d                             ",
                 "   ○  11:00              \uFFFD[2Jboom               tab\uFFFDhere               "
                 "       ",
                 "   ●  0 12 * * *\uFFFD        abcdefghijklmnopqrs\uFFFD                          "
                 "       ",
             });
  expectBottom(e, "", kListHelp);
  EXPECT_EQ(rows(), e.rows);
}

TEST_F(ViewTest, BidiControlsAreReplacedAndZeroWidthCharactersTakeNoCell) {
  m_->alarms = {
      // U+202E would turn the rest of the row around; U+200B takes no cell.
      alarm("07:30", "once", "ab\u200bcd\u202e", "x\u2066y", true),
      alarm("08:00", "once", "\u200d\u200d\u200dwide\u65e5", "next", true),
  };
  // The list is the title, an empty row, the header and then the alarms, so two alarms make five
  // rows and the first of them is list[3].
  const auto list = split(strip(m_->renderAlarmList()));
  ASSERT_EQ(list.size(), 5u);
  // The name is 5 cells, as U+200B stays in the text but counts for nothing. The 18 blanks are 17
  // to fill its column and 1 gap; the 3-cell description is filled up with 27.
  EXPECT_EQ(list[3], "▸  ●  07:30              ab\u200bcd\uFFFD" + sp(18) + "x\uFFFDy" + sp(27));
  // Starts at the header, because the title row is narrower and the row after it is empty.
  for (std::size_t i = 2; i < list.size(); ++i) {
    EXPECT_EQ(style::Width(list[i]), 78) << list[i];
    EXPECT_EQ(list[i].find("\u202e"), std::string::npos);
  }
  // The description column starts where the header says, whatever the name holds.
  const auto at = [](const std::string& row, std::string_view text) {
    return style::Width(row.substr(0, row.find(text)));
  };
  // Both sides are measured in cells, not bytes. The wide character and the three joiners in this
  // name would move the description away from cell 48 if its padding were counted in bytes or code
  // points.
  EXPECT_EQ(at(list[4], "next"), at(list[2], "Description"));
}

TEST_F(ViewTest, CursorMarksAndRowStyles) {
  style::SetProfile(style::Profile::TrueColor);
  m_->alarms = {alarm("07:00", "once", "A", "", true), alarm("08:00", "once", "B", "", false),
                alarm("09:00", "once", "C", "", true)};
  // Rows as drawn: marks, a time padded to 18, a one-letter name padded to 22, no description.
  auto rowOf = [](std::string mark, std::string state, std::string time, std::string name) {
    return mark + state + " " + time + sp(13) + " " + name + sp(21) + " " + sp(30);
  };
  const std::string a = rowOf("  ", " ● ", "07:00", "A"), b = rowOf("  ", " ○ ", "08:00", "B"),
                    c = rowOf("  ", " ● ", "09:00", "C");
  const std::string selB = rowOf("▸ ", " ○ ", "08:00", "B");

  m_->cursor = 1;
  std::string list = m_->renderAlarmList();
  EXPECT_NE(list.find(m_->theme.AlarmEnabledStyle.Render(a)), std::string::npos);
  // The alarm under the cursor is disabled, so this also shows that the selected style takes the
  // place of the disabled one.
  EXPECT_NE(list.find(m_->theme.AlarmSelectedStyle.Render(selB)), std::string::npos);
  EXPECT_NE(list.find(m_->theme.AlarmEnabledStyle.Render(c)), std::string::npos);
  // The title's padding lies outside its style, unlike that of the rows and the header, which are
  // rendered together with their blanks.
  EXPECT_NE(list.find(m_->theme.TitleStyle.Render("Alarms") + sp(70)), std::string::npos);
  EXPECT_NE(list.find(m_->theme.ColumnHeaderStyle.Render(kHeader)), std::string::npos);

  // Beyond the end (the list shrank under the cursor) and negative: no row is selected.
  for (int64_t cursor : {3, 1000, -1}) {
    m_->cursor = cursor;
    list = m_->renderAlarmList();
    // With three alarms, 3 is the first index past the end. The second alarm must then fall back
    // to its disabled style, which the next check looks for.
    EXPECT_EQ(strip(list).find("▸"), std::string::npos) << cursor;
    EXPECT_NE(list.find(m_->theme.AlarmDisabledStyle.Render(b)), std::string::npos) << cursor;
  }
}

// An enabled alarm that can never ring gets " ! " in the alarm colour; the
// rest of its row keeps the row's style. Off, it keeps " ○ ".
TEST_F(ViewTest, AlarmsThatCanNeverRingAreMarked) {
  // Three ways never to ring: a time without its leading zero, a trigger that is no cron
  // expression, and a well-formed one for a date that does not exist. The fourth repeats the bad
  // time but is off, so it gets no warning sign.
  m_->alarms = {alarm("7:30", "once", "Sloppy", "", true),
                alarm("", "every morning", "Words", "", true),
                alarm("", "0 0 30 2 *", "Feb 30", "", true),
                alarm("7:30", "once", "Off", "", false), alarm("07:30", "once", "Fine", "", true)};
  m_->cursor = 0;
  Expect e{120, {}};
  expectTop(e);
  expectDivider(e);
  expectList(e,
             {
                 "▸  !  7:30               Sloppy                                               ",
                 "   !  every morning      Words                                                ",
                 "   !  0 0 30 2 *         Feb 30                                               ",
                 "   ○  7:30               Off                                                  ",
                 "   ●  07:30              Fine                                                 ",
             });
  expectBottom(e, "", kListHelp);
  EXPECT_EQ(rows(), e.rows);

  style::SetProfile(style::Profile::TrueColor);
  m_->settings.ColorAlarm = "#123456";
  applySettings();
  const std::string list = m_->renderAlarmList();
  // The row is rendered in three pieces, mark, sign and rest, so that the sign can have its own
  // colour. The rest is filled to the usual columns: 4 + 14 = 18 for the time, 6 + 16 = 22 for the
  // name, 30 for the empty description.
  const std::string rest = " 7:30" + sp(14) + " Sloppy" + sp(16) + " " + sp(30);
  EXPECT_NE(list.find(m_->theme.AlarmSelectedStyle.Render("▸ ") +
                      style::Style{}.Foreground("#123456").Render(" ! ") +
                      m_->theme.AlarmSelectedStyle.Render(rest)),
            std::string::npos)
      << list;
  EXPECT_EQ(m_->theme.AlarmNeverStyle, style::Style{}.Foreground("#123456"));
}

TEST_F(ViewTest, NarrowTerminalsCutWideLinesAtTheRightEdge) {
  m_->alarms = {alarm("07:30", "once", "Wake", "", true)};
  // 78 cells: the list just fits and stays as it is, at the left edge.
  m_->width = 78;
  // Here the widest line equals the width, so Expect leaves the list unpadded at the left edge.
  Expect e{78, {}};
  expectTop(e);
  expectDivider(e);
  expectList(e, {kWakeRow});
  expectBottom(e, "", kListHelp);
  EXPECT_EQ(rows(), e.rows);

  // 60 cells: the face without its seconds; lines cut at the edge, with "…" where
  // more than blanks was cut off.
  m_->width = 60;
  Expect n{60, {}};
  n.block(split(ui::RenderBigClock(m_->now, zone_, 1000, 500, false)));
  n.line("");
  n.line("Friday, 07 March 2025");
  n.line("[Local]");
  n.line("");
  n.line(repeat("─", 60));
  n.line("");
  // Only blanks are lost from the title, so there is no "…". The header needs none either:
  // "Description" ends at cell 59.
  n.rows.push_back("Alarms" + sp(54));
  n.rows.push_back("");
  n.rows.push_back(std::string(kHeader.substr(0, 60)));
  // Cut from the end, since the marks at the front take three bytes each and a cut at byte 60
  // would come too early. The tail is plain blanks, so 18 bytes are 18 cells and 78 - 18 leaves
  // 60.
  n.rows.push_back(kWakeRow.substr(0, kWakeRow.size() - 18));
  n.line("");
  // 59 cells of the help and the one-cell "…" fill the 60 exactly.
  n.line(std::string(kListHelp.substr(0, 59)) + "…");
  EXPECT_EQ(rows(), n.rows);
}

TEST_F(ViewTest, StatusLineAndModes) {
  struct Case {
    ui::viewMode mode;
    std::string status;
    std::string_view help;
  };
  const Case cases[] = {
      {ui::modeList, "Alarm created", kListHelp},
      {ui::modeConfirmDelete, "Delete 'Wake'? (y/n)", kConfirmHelp},
      // A form mode without its form open draws the list but keeps the mode's help.
      {ui::modeForm, "", kFormHelp},
      {ui::modeConfig, "", kFormHelp},
      // Stored text is shown, never obeyed.
      {ui::modeList, "Alarm '\x1b]0;x\x07' dismissed", kListHelp},
  };
  m_->alarms = {alarm("07:30", "once", "Wake", "", true)};
  for (const auto& c : cases) {
    m_->mode = c.mode;
    m_->statusMsg = c.status;
    Expect e{120, {}};
    expectTop(e);
    expectDivider(e);
    expectList(e, {kWakeRow});
    std::string shown = c.status;
    // Only the ESC and the bell are replaced, each by one U+FFFD. The printable part of the
    // sequence stays readable.
    if (c.status.find('\x1b') != std::string::npos) shown = "Alarm '\uFFFD]0;x\uFFFD' dismissed";
    expectBottom(e, shown, c.help);
    EXPECT_EQ(rows(), e.rows) << c.mode << " " << c.status;
    EXPECT_EQ(strip(m_->renderHelp()), c.help);
  }
}

TEST_F(ViewTest, FormsReplaceTheList) {
  m_->alarms = {alarm("07:30", "once", "Wake", "", true)};
  // Both forms are open at once, so the mode alone decides which of them is drawn.
  m_->form = ui::newFormModel(nullptr, zone_);
  m_->config = ui::newConfigModel(m_->settings);
  struct Case {
    ui::viewMode mode;
    std::string content;
  };
  const Case cases[] = {{ui::modeForm, m_->form->View(m_->theme)},
                        {ui::modeConfig, m_->config->View(m_->theme)}};
  for (const auto& c : cases) {
    m_->mode = c.mode;
    Expect e{120, {}};
    expectTop(e);
    expectDivider(e);
    // The forms draw their own expected content, so this checks that it stands where the list was,
    // with each line centred by itself.
    e.centred(split(strip(c.content)));
    expectBottom(e, "", kFormHelp);
    EXPECT_EQ(rows(), e.rows) << c.mode;
  }
}

TEST_F(ViewTest, ClientModeTag) {
  using State = db::HostLink::State;
  // The tag's row: centred in the 120 cells.
  auto row = [&](const std::string& tag, size_t cellsWide) {
    const size_t left = (120 - cellsWide) / 2;
    return sp(left) + tag + sp(120 - cellsWide - left);
  };
  // Set before remake(), which copies the stored settings into startSettings, where the tag's
  // address comes from.
  settings_.stored.ServerURL = "http://10.0.0.2:9119";
  // Host mode ignores the setting and the host's state.
  remake(false);
  m_->link = {State::Unreachable, ""};
  EXPECT_EQ(rows()[9], row("[Local]", 7));

  remake(true);
  struct Case {
    db::HostLink link;
    std::string tag;
  };
  const Case cases[] = {
      {{State::Ok, ""}, "[Client: http://10.0.0.2:9119]"},
      {{State::Unreachable, ""}, "[Client: http://10.0.0.2:9119 · unreachable]"},
      {{State::WrongPassword, ""}, "[Client: http://10.0.0.2:9119 · wrong password]"},
      {{State::HostError, "failed to list alarms"},
       "[Client: http://10.0.0.2:9119 · failed to list alarms]"},
      {{State::HostError, "bad\x1b[2Jhost"}, "[Client: http://10.0.0.2:9119 · bad\uFFFD[2Jhost]"},
  };
  for (const auto& c : cases) {
    m_->link = c.link;
    // Turns bytes into cells: "·" has two bytes and U+FFFD three, each for one cell, so 1 and 2
    // are taken off. This works because a tag here holds at most one of each.
    const size_t wide = c.tag.size() - (c.tag.find("\u00B7") != std::string::npos ? 1 : 0) -
                        (c.tag.find("\uFFFD") != std::string::npos ? 2 : 0);
    EXPECT_EQ(rows()[9], row(c.tag, wide)) << c.tag;
  }

  // A saved address is not the one in use: the tag keeps the one of the start.
  m_->link = {};
  m_->settings.ServerURL = "http://elsewhere:9119";
  EXPECT_EQ(rows()[9], row("[Client: http://10.0.0.2:9119]", 30));
  // Control characters are replaced.
  m_->startSettings.ServerURL = "http://h\r\n";
  EXPECT_EQ(rows()[9], sp(50) + "[Client: http://h\uFFFD\uFFFD]" + sp(50));
}

TEST_F(ViewTest, FiringBlock) {
  // At 40 cells this is the widest line of the block, so the block starts after 40 blanks in a
  // 120-cell row and the shorter lines are filled up to it.
  const std::string hint = "[Enter/Space/d] Dismiss  [s] Snooze 5min";
  struct Case {
    std::string desc;
    int64_t snoozes;
    std::vector<std::string> block;
  };
  // An empty description and a snooze count of zero leave no row behind. The line break in the
  // last description must become one visible character, or the block would grow by a row.
  const Case cases[] = {
      {"", 0, {"ALARM: Wake", "", hint}},
      {"Take pills", 2, {"ALARM: Wake", "Take pills", "(snoozed 2 time(s))", "", hint}},
      {"line\nbreak", 1, {"ALARM: Wake", "line\uFFFDbreak", "(snoozed 1 time(s))", "", hint}},
  };
  for (const auto& c : cases) {
    m_->firingAlarm = alarm("07:00", "once", "Wake", c.desc, true);
    m_->snoozeCount = c.snoozes;
    Expect e{120, {}};
    expectTop(e);
    e.line("");
    e.block(c.block);
    expectDivider(e);
    e.line("No alarms. Press 'a' to add one.");
    expectBottom(e, "", kListHelp);
    EXPECT_EQ(rows(), e.rows) << c.desc;
  }
}

TEST_F(ViewTest, FiringStyles) {
  style::SetProfile(style::Profile::TrueColor);
  // Colours that differ, so that each style is told apart.
  m_->settings.ColorClock = "#0000FF";
  m_->settings.ColorAlarm = "#FF00FF";
  applySettings();
  // Rendered once for both phases: only the style around the face may change with firingBlink, not
  // the face.
  const std::string face = ui::RenderBigClock(kNow, zone_, 1000, 500, true);
  m_->firingAlarm = alarm("07:00", "once", "Wake", "", true);
  m_->firingBlink = true;
  std::string screen = m_->View();
  // Only the first row is searched for, because the screen puts centring blanks between the rows
  // and the styled face is not one unbroken string in it.
  EXPECT_NE(screen.find(split(m_->theme.ClockAlarmStyle.Render(face))[0]), std::string::npos);
  // 11 cells of text and 29 blanks make the hint's 40, so the firing style covers the full width
  // of the block.
  EXPECT_NE(screen.find(split(m_->theme.AlarmFiringStyle.Render("ALARM: Wake" + sp(29)))[0]),
            std::string::npos);
  m_->firingBlink = false;
  screen = m_->View();
  EXPECT_NE(screen.find(split(m_->theme.ClockStyle.Render(face))[0]), std::string::npos);
  EXPECT_EQ(screen.find(split(m_->theme.ClockAlarmStyle.Render(face))[0]), std::string::npos);
  // Not firing: the blink flag alone changes nothing.
  m_->firingAlarm.reset();
  m_->firingBlink = true;
  screen = m_->View();
  EXPECT_NE(screen.find(split(m_->theme.ClockStyle.Render(face))[0]), std::string::npos);
  EXPECT_NE(screen.find(m_->theme.DividerStyle.Render(repeat("─", 80))), std::string::npos);
  EXPECT_NE(screen.find(m_->theme.StatusStyle.Render("Friday, 07 March 2025")), std::string::npos);
  EXPECT_NE(screen.find(m_->theme.HelpStyle.Render("[Local]")), std::string::npos);
}

TEST_F(ViewTest, SnoozeLine) {
  m_->snoozeName = "Wake\x1b";
  m_->snoozeUntil = kNow + 5min;
  struct Case {
    system_clock::time_point now;
    bool shown;
  };
  // The line is there while now is before snoozeUntil: one millisecond earlier it shows, at the
  // exact moment it is gone.
  const Case cases[] = {
      {kNow, true}, {kNow + 5min - 1ms, true}, {kNow + 5min, false}, {kNow + 6min, false}};
  for (const auto& c : cases) {
    m_->now = c.now;
    const auto got = rows();
    const std::string line = "[Snoozing Wake\uFFFD until 07:10:09]";
    const bool found = std::any_of(got.begin(), got.end(), [&](const std::string& r) {
      return r.find(line) != std::string::npos;
    });
    EXPECT_EQ(found, c.shown) << (c.now - kNow).count();
    if (c.shown) {
      // The line follows the tag in row 10 with no empty row between them. Its 31 cells leave 89,
      // split into 44 and 45.
      EXPECT_EQ(got[10], sp(44) + line + sp(45));
    }
  }
  // The re-fire clears snoozeUntil to the epoch: no line, whatever the time.
  m_->snoozeUntil = {};
  m_->now = kNow;
  // 16 rows is the plain empty list; a snooze line would make 17.
  EXPECT_EQ(rows().size(), 16u);
}

TEST_F(ViewTest, DateAndTimesInTheModelsZone) {
  zone_ = base::FindZone("Asia/Tokyo");
  ASSERT_NE(zone_, nullptr);
  // The zone is handed over when the model is made, so changing zone_ alone would leave the model
  // in UTC.
  remake(false);
  m_->now = date::sys_days(date::year(2025) / 3 / 7) + 23h + 30min;  // 08:30 on the 8th in Tokyo
  m_->snoozeName = "Wake";
  m_->snoozeUntil = m_->now + 10min;
  const auto got = rows();
  EXPECT_EQ(got[8], sp(48) + "Saturday, 08 March 2025" + sp(49));
  EXPECT_EQ(got[10], sp(45) + "[Snoozing Wake until 08:40:00]" + sp(45));
}

TEST_F(ViewTest, VerticalPlacement) {
  m_->height = 40;
  // Does not use rows(), which would remove the very blank rows counted here.
  const auto got = split(strip(m_->View()));
  ASSERT_EQ(got.size(), 40u);
  // 16 rows of content: 12 blank rows above, 12 below.
  EXPECT_EQ(strip(got[11]).find_first_not_of(' '), std::string::npos);
  EXPECT_NE(got[12].find("██"), std::string::npos);
  EXPECT_NE(got[27].find("j/k: navigate"), std::string::npos);
}

TEST_F(ViewTest, OddStatesNeverFail) {
  struct Case {
    int64_t width, height, cursor;
    int64_t on, off;
    int alarms;
  };
  // With a width or height of INT64_MAX the view cannot pad to the full size, as no such string
  // can be allocated, so sizes have to be limited before any blanks are made. The minimum values
  // do the same for sums and negations that could overflow.
  const Case cases[] = {
      {1, 1, 0, 1000, 500, 3},
      {-5, -5, 0, 1000, 500, 3},
      {120, 40, 99999, -1, -1, 5000},
      {INT64_MAX, 1, INT64_MIN, INT64_MAX, INT64_MAX, 3},
      {1, INT64_MAX, 0, INT64_MIN, INT64_MIN, 3},
  };
  for (const auto& c : cases) {
    m_->alarms.clear();
    for (int i = 0; i < c.alarms; ++i) m_->alarms.push_back(alarm("07:00", "once", "n", "", i % 2));
    m_->width = c.width;
    m_->height = c.height;
    m_->cursor = c.cursor;
    m_->settings.BlinkOnMs = c.on;
    m_->settings.BlinkOffMs = c.off;
    m_->now = system_clock::time_point::min();
    m_->snoozeUntil = system_clock::time_point::max();
    m_->snoozeCount = INT64_MAX;
    m_->settings.SnoozeMinutes = INT64_MIN;
    // 300 DEL characters make a name far wider than most of these screens once they are made
    // visible, and the description is not valid UTF-8.
    m_->firingAlarm = alarm("07:00", "once", std::string(300, '\x7f'), "\xff\xfe", true);
    EXPECT_FALSE(m_->View().empty()) << c.width;
  }
}

}  // namespace

// The list draws only the rows in view; the screen is the one all rows placed would give,
// at every size, cursor and length, with wide, control and zero-width characters.
TEST_F(ViewTest, DrawingOnlyTheRowsInViewGivesTheScreenOfAllRows) {
  style::SetProfile(style::Profile::TrueColor);
  applySettings();
  const std::vector<db::Alarm> kinds = {
      alarm("07:30", "once", "Wake", "", true),
      alarm("07:31", "0 0 30 2 *", "目覚まし時計の長い長い名前です", "never rings", true),
      alarm("07:32", "*/5 * * * *", "tab\there\x1b[31m", std::string(60, 'd'), false),
      alarm("07:33", "once", "zero\u200bwidth", "説明説明説明説明説明説明説明説明説明", true),
  };
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{7}, std::size_t{40}, std::size_t{300}}) {
    m_->alarms.clear();
    for (std::size_t i = 0; i < count; ++i) m_->alarms.push_back(kinds[i % kinds.size()]);
    // 77, 78 and 79 lie around the list's 78 cells, so it is cut, just fits and has a cell to
    // spare.
    for (const int w : {20, 77, 78, 79, 120}) {
      for (const int h : {6, 9, 14, 30, 60}) {
        for (const int64_t cursor :
             {int64_t{0}, static_cast<int64_t>(count / 2), static_cast<int64_t>(count) - 1,
              static_cast<int64_t>(count) + 3}) {
          SCOPED_TRACE(testing::Message()
                       << count << " alarms, " << w << "x" << h << ", cursor " << cursor);
          m_->cursor = cursor;
          const ui::ScrollBlock lazy = m_->alarmListBlock();
          // The second block has its rows drawn in advance: they are read from the untouched lazy
          // block, and clearing drawnRows and drawRow leaves only stored lines, so none is drawn
          // on demand or counted twice.
          ui::ScrollBlock all = lazy;
          all.lines.clear();
          for (std::size_t i = 0; i < lazy.size(); ++i) all.lines.push_back(lazy.line(i));
          all.drawnRows = 0;
          all.drawRow = nullptr;
          // Takes the block by value because content() consumes it; both calls then build the same
          // column around it.
          auto screen = [&](ui::ScrollBlock block) {
            ui::ScreenColumn column;
            column.clock("big\nclock\nface", "07:05");
            column.spacer();
            column.fixed("Friday, 07 March 2025");
            column.spacer();
            column.content(std::move(block));
            column.spacer();
            column.fixed(std::string(kListHelp));
            return column.place(w, h, m_->theme.HelpStyle);
          };
          // Compared with colour sequences included, so a row drawn on demand must match in style
          // as well as in text.
          EXPECT_EQ(screen(lazy), screen(all));
        }
      }
    }
  }
}
