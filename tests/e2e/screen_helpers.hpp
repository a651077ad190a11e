#pragma once
// What the end-to-end tests of lumo share: lumo in a tmux pane with a database of
// its own, and the sqlite3 shell on that database.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/tmux.hpp"

#ifndef LUMO_BINARY
#error "LUMO_BINARY must name the built lumo program"
#endif

namespace lumo_e2e {

// faketime's library, preloaded to start lumo at a chosen wall-clock time.
inline constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool PollFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A small /bin/sh program, made executable.
inline void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

inline constexpr std::string_view kListHelp =
    "j/k: navigate  a: add  e: edit  d: delete  space: toggle  c: config  q: quit";
inline constexpr std::string_view kFormHelp =
    "Tab: next field  Shift+Tab: prev field  Enter: save  Esc: cancel";

inline std::string DbPath(const e2e::Tmux& t) {
  return t.Home() + "/.config/lumo/lumo.db";
}

// Runs one statement with the sqlite3 shell; the output without its last line feed.
// The busy timeout lets a read wait while lumo's own threads hold the database.
inline std::string Sql(const e2e::Tmux& t, const std::string& sql) {
  auto r = e2e::RunCommand({"sqlite3", "-cmd", ".timeout 5000", DbPath(t), sql});
  EXPECT_EQ(r.status, 0) << sql;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// lumo without a terminal opens (and so creates) its database, then stops with
// an error: that gives the real schema before anything is stored.
inline void CreateDatabase(const e2e::Tmux& t) {
  const auto r = e2e::RunCommand({"sh", "-c", "\"$0\" 2>&1", LUMO_BINARY}, {{"HOME", t.Home()}});
  ASSERT_EQ(r.status, 1) << r.out;
  ASSERT_NE(r.out.find("Error: "), std::string::npos) << r.out;
  ASSERT_EQ(Sql(t, "SELECT count(*) FROM alarms"), "0");
}

// lumo under a shell that afterwards shows its exit status and the terminal's
// modes, then waits, so that the pane can still be read.
inline void StartLumo(e2e::Tmux& t, const std::map<std::string, std::string>& env = {},
                      int width = 120, int height = 40) {
  ASSERT_TRUE(t.Start({"sh", "-c", "\"$0\"; echo EXIT=$?; stty -a; sleep 60", LUMO_BINARY}, env,
                      width, height));
  ASSERT_TRUE(t.WaitFor(kListHelp)) << t.Capture();
}

// The lumo process: the child of the pane's shell.
inline pid_t LumoPid(const e2e::Tmux& t) {
  for (int i = 0; i < 200; ++i) {
    const auto kids = e2e::ChildPids(t.PanePid());
    if (!kids.empty()) return kids.front();
    ::usleep(20000);
  }
  return -1;
}

// The first line of the screen that holds `text`, or the empty text.
inline std::string LineWith(const std::string& screen, std::string_view text) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

inline bool Has(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

// Whether `word` stands on its own among the blank-separated words of the screen.
inline bool HasWord(const std::string& screen, std::string_view word) {
  std::istringstream in(screen);
  for (std::string w; in >> w;) {
    if (w == word) return true;
  }
  return false;
}

// After lumo has ended: its status, the normal screen, and cooked modes with echo.
inline void ExpectRestored(const e2e::Tmux& t, int status) {
  ASSERT_TRUE(t.WaitFor("EXIT=" + std::to_string(status))) << t.Capture();
  ASSERT_TRUE(t.WaitFor("speed")) << t.Capture();  // stty has printed
  EXPECT_EQ(t.PaneVar("#{alternate_on}"), "0");
  EXPECT_EQ(t.PaneVar("#{cursor_flag}"), "1");
  const std::string screen = t.Capture();
  EXPECT_TRUE(HasWord(screen, "icanon")) << screen;
  EXPECT_TRUE(HasWord(screen, "echo")) << screen;
  // Nothing of the interface is left on the normal screen.
  EXPECT_FALSE(Has(screen, kListHelp)) << screen;
}

// The time that the big clock shows, "HH:MM:SS" (or "HH:MM" without seconds),
// read back from its block glyphs; the empty text when no clock is on the screen.
// The colons may be blinked away; their places are known from the digits'.
inline std::string ClockText(const std::string& screen) {
  static const std::array<std::array<std::string_view, 7>, 10> kDigits = {{
      {" ###### ", "##    ##", "##  ####", "## ## ##", "####  ##", "##    ##", " ###### "},
      {"    ##  ", "  ####  ", "    ##  ", "    ##  ", "    ##  ", "    ##  ", "  ######"},
      {" ###### ", "##    ##", "      ##", "  ##### ", "##      ", "##    ##", "########"},
      {" ###### ", "##    ##", "      ##", "  ##### ", "      ##", "##    ##", " ###### "},
      {"##    ##", "##    ##", "##    ##", "########", "      ##", "      ##", "      ##"},
      {"########", "##      ", "##      ", "####### ", "      ##", "##    ##", " ###### "},
      {" ###### ", "##      ", "##      ", "####### ", "##    ##", "##    ##", " ###### "},
      {"########", "##    ##", "    ##  ", "   ##   ", "  ##    ", "  ##    ", "  ##    "},
      {" ###### ", "##    ##", "##    ##", " ###### ", "##    ##", "##    ##", " ###### "},
      {" ###### ", "##    ##", "##    ##", " #######", "      ##", "      ##", " ###### "},
  }};
  // The screen's lines with each block as one '#'.
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    std::string cells;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 3, "\u2588") == 0) {
        cells += '#';
        i += 2;
      } else {
        cells += line[i];
      }
    }
    rows.push_back(cells);
  }
  auto digitAt = [&](size_t top, size_t col) -> int {
    for (int d = 0; d < 10; ++d) {
      bool all = true;
      for (size_t r = 0; r < 7 && all; ++r) {
        const std::string& row = rows[top + r];
        all = row.size() >= col + 8 && row.compare(col, 8, kDigits[static_cast<size_t>(d)][r]) == 0;
      }
      if (all) return d;
    }
    return -1;
  };
  for (size_t top = 0; top + 7 <= rows.size(); ++top) {
    if (rows[top].find('#') == std::string::npos) continue;
    if (rows[top].size() < 8) continue;
    for (size_t col = 0; col + 8 <= rows[top].size(); ++col) {
      // Two digits, a colon of 4 cells, two digits, and maybe the same again; 2 cells apart.
      std::string text;
      size_t c = col;
      for (int group = 0; group < 3; ++group) {
        const int hi = digitAt(top, c), lo = hi < 0 ? -1 : digitAt(top, c + 10);
        if (lo < 0) break;
        if (!text.empty()) text += ':';
        text += static_cast<char>('0' + hi);
        text += static_cast<char>('0' + lo);
        c += 10 + 8 + 2 + 4 + 2;
      }
      if (text.size() >= 5) return text;
    }
  }
  return {};
}

}  // namespace lumo_e2e
