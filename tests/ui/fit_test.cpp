// Every screen fits its terminal: the table of sizes and screens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fit_screens.hpp"
#include "style/style.hpp"

namespace uitest {
namespace {

// The writing and the comparing test both build the path here, so they agree on names such as
// "list0_80x24.txt".
std::string goldenPath(Screen s, TermSize size) {
  return std::string(LUMO_UI_GOLDEN_DIR) + "/" + goldenName(s, size);
}

// Writes the screens that fit their terminal as the reference for later builds:
// LUMO_WRITE_GOLDEN=1 ui_fit_test --gtest_filter='*WriteGolden*'.
TEST_F(FitScreens, WriteGolden) {
  // Only the variable's presence counts, not its value. Ordinary runs skip, or the build under
  // test would overwrite the reference it is compared with.
  if (std::getenv("LUMO_WRITE_GOLDEN") == nullptr) GTEST_SKIP() << "writes only when asked";
  // The files hold colour sequences, so the profile is fixed; ScreensThatFitAreUnchanged has to
  // use the same one.
  ProfileGuard colour(style::Profile::TrueColor);
  for (const TermSize size : kSizes) {
    for (const Screen s : kScreens) {
      Build(s, size);
      const std::string screen = m->View();
      const bool fits = lines(screen).size() == static_cast<std::size_t>(size.h) &&
                        style::Width(screen) <= size.w;
      // A screen that does not fit gets no file, but one left from an earlier run is not deleted
      // either.
      if (!fits) continue;
      // Binary mode here and in readFile keeps the bytes as they are. The directory must exist
      // already, as ofstream does not create it.
      std::ofstream(goldenPath(s, size), std::ios::binary) << screen;
    }
  }
}

// A file that cannot be opened reads as an empty string, so the caller checks first that it
// exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes spaces only. For "  ab " the first kept index is 2 and the last 3, giving a length of 3
// - 2 + 1 = 2. Text of spaces alone returns early, because substr would throw on npos.
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Whether some row shows the line, as far as the width lets it.
bool shows(const std::vector<std::string>& rows, const std::string& line, int width) {
  // The expected line is cut to the same width as the screen, so a long help line can still match
  // at 40 columns. Indentation and padding are ignored, but the rest of the row must be equal, not
  // merely contain the text.
  const std::string want = trimmed(style::FitLine(line, width));
  for (const auto& r : rows)
    if (trimmed(r) == want) return true;
  return false;
}

// Plain comparison also works for the bytes of "↑" or "█", which may be negative as char and are
// then not allowed in std::isdigit.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number N of a "↑ N more" or "↓ N more" row, or 0.
int moreCount(const std::vector<std::string>& rows, const std::string& arrow) {
  const std::string head = arrow + " ";
  for (const auto& r : rows) {
    for (auto at = r.find(head); at != std::string::npos; at = r.find(head, at + 1)) {
      const std::size_t from = at + head.size();
      std::size_t to = from;
      while (to < r.size() && isDigit(r[to])) ++to;
      // In "↓ 12 more" the digits between from and to give 12. Requiring at least one digit keeps
      // std::stoi from being called on an empty string, which would throw.
      if (to > from && r.compare(to, 5, " more") == 0) return std::stoi(r.substr(from, to - from));
    }
  }
  return 0;
}

// Whether the row holds "Alarm " and two digits, as the listed alarms are named.
bool namesAnAlarm(const std::string& r) {
  for (auto at = r.find("Alarm "); at != std::string::npos; at = r.find("Alarm ", at + 1)) {
    // "Alarm " is 6 bytes and the digits 2 more, so the length is checked before either is read. A
    // status such as "Alarm created" does not count as a listed alarm.
    if (at + 8 <= r.size() && isDigit(r[at + 6]) && isDigit(r[at + 7])) return true;
  }
  return false;
}

TEST_F(FitScreens, EveryScreenFitsAndKeepsWhatMustStay) {
  ProfileGuard colour(style::Profile::TrueColor);
  const std::string help =
      "j/k: navigate  a: add  e: edit  d: delete  space: toggle  c: config  q: quit";
  const std::string formHelp = "Tab: next field  Shift+Tab: prev field  Enter: save  Esc: cancel";
  for (const TermSize size : kSizes) {
    for (const Screen s : kScreens) {
      SCOPED_TRACE(goldenName(s, size));
      Build(s, size);
      const std::string screen = m->View();
      const auto rows = lines(stripSgr(screen));
      // The height must match exactly, not just stay within the limit.
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(size.h));
      for (const auto& r : lines(screen)) EXPECT_LE(style::Width(r), size.w) << r;

      const bool form = s == Screen::alarmForm || s == Screen::settingsForm;
      // The help line must survive at every size; a firing alarm shows the list's help, not the
      // forms'.
      EXPECT_TRUE(shows(rows, form ? formHelp : help, size.w));
      switch (s) {
        case Screen::list0:
          EXPECT_TRUE(shows(rows, "No alarms. Press 'a' to add one.", size.w));
          break;
        case Screen::list5:
        case Screen::list60: {
          const int count = s == Screen::list5 ? 5 : 60;
          // Build() presses "j" twice from the top in the short list and "G" in the long one,
          // which lands on the last of the alarms numbered 00 to 59.
          const std::string cursorRow = s == Screen::list5 ? "Alarm 02" : "Alarm 59";
          int listed = 0;
          bool cursorSeen = false;
          for (const auto& r : rows) {
            if (!namesAnAlarm(r)) continue;
            ++listed;
            if (r.find("▸") != std::string::npos)
              cursorSeen = r.find(cursorRow) != std::string::npos;
          }
          EXPECT_TRUE(cursorSeen);
          // What is hidden is said, and adds up with what is shown.
          EXPECT_EQ(listed + moreCount(rows, "↑") + moreCount(rows, "↓"), count);
          if (s == Screen::list60) {
            EXPECT_TRUE(shows(rows, "Alarm created", size.w));
            EXPECT_EQ(moreCount(rows, "↓"), 0);  // the cursor is on the last row
          }
          break;
        }
        case Screen::alarmForm:
          EXPECT_TRUE(shows(
              rows, "  Error: Invalid cron expression: expected exactly 5 fields, found 1: [x]",
              size.w));
          // The block cursor after "x" proves that the field being edited is in view together with
          // the error.
          EXPECT_TRUE(std::ranges::any_of(rows, [](const std::string& r) {
            return r.find("Trigger: x█") != std::string::npos;
          }));
          break;
        case Screen::settingsForm:
          EXPECT_TRUE(shows(rows, "  Error: Clock color must be hex like #00FF88", size.w));
          // Build() tabs to the sixteenth field after the error, so on low terminals the form has
          // to bring that field and its heading into view and still show the error.
          EXPECT_TRUE(shows(rows, "─── Hooks ───", size.w));
          EXPECT_TRUE(std::ranges::any_of(rows, [](const std::string& r) {
            return r.find("Script path: █") != std::string::npos;
          }));
          break;
        case Screen::firing:
          for (const std::string line : {"ALARM: Wake up", "Take pills", "(snoozed 2 time(s))",
                                         "[Enter/Space/d] Dismiss  [s] Snooze 5min"}) {
            EXPECT_TRUE(shows(rows, line, size.w)) << line;
          }
          break;
      }
    }
  }
}

// Where the whole screen fits, it is byte for byte what it was before fitting existed.
TEST_F(FitScreens, ScreensThatFitAreUnchanged) {
  ProfileGuard colour(style::Profile::TrueColor);
  const std::set<std::string> fitting = {
      "list0_80x24.txt",  "list5_80x24.txt",       "alarm_form_80x24.txt",     "list0_100x40.txt",
      "list5_100x40.txt", "alarm_form_100x40.txt", "firing_100x40.txt",        "list0_200x60.txt",
      "list5_200x60.txt", "alarm_form_200x60.txt", "settings_form_200x60.txt", "firing_200x60.txt"};
  for (const TermSize size : kSizes) {
    for (const Screen s : kScreens) {
      const std::string name = goldenName(s, size);
      SCOPED_TRACE(name);
      const std::string path = goldenPath(s, size);
      // Checks both ways: a listed screen without its file fails, and so does a file for a screen
      // that is not listed. Changing the set means changing the files too.
      ASSERT_EQ(std::filesystem::exists(path), fitting.contains(name));
      if (!fitting.contains(name)) continue;
      Build(s, size);
      EXPECT_EQ(m->View(), readFile(path));
    }
  }
}

}  // namespace
}  // namespace uitest
