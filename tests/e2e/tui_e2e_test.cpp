// The terminal layer in a real terminal: the keys tmux sends, and the terminal
// given back on every way out.

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "e2e/tmux.hpp"

namespace {

using e2e::Tmux;

// Runs the demo under a shell that afterwards prints its status and the terminal modes.
const std::vector<std::string> kDemoThenStty = {
    "sh", "-c", "\"$0\"; echo \"status=$?\"; stty -a; sleep 30", TUI_DEMO};

pid_t DemoPid(const Tmux& t) {
  for (int i = 0; i < 100; ++i) {
    const auto kids = e2e::ChildPids(t.PanePid());
    if (!kids.empty()) return kids.front();
    usleep(20000);
  }
  return -1;
}

bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

// After the demo: the normal screen and cooked modes are back.
void ExpectRestored(const Tmux& t, int status) {
  ASSERT_TRUE(t.WaitFor("status=" + std::to_string(status))) << t.Capture();
  ASSERT_TRUE(t.WaitFor("speed")) << t.Capture();  // stty has printed
  EXPECT_EQ(t.PaneVar("#{alternate_on}"), "0");
  EXPECT_EQ(t.PaneVar("#{cursor_flag}"), "1");
  const std::string screen = t.Capture();
  EXPECT_TRUE(HasWord(screen, "icanon")) << screen;
  EXPECT_TRUE(HasWord(screen, "echo")) << screen;
  EXPECT_FALSE(HasWord(screen, "-icanon")) << screen;
  EXPECT_FALSE(HasWord(screen, "-echo")) << screen;
}

TEST(TuiE2E, KeysFromTmuxDecodeToTheirNames) {
  Tmux t;
  ASSERT_TRUE(t.Start({TUI_DEMO}, {}, 100, 30));
  ASSERT_TRUE(t.WaitFor("size: 100x30")) << t.Capture();
  EXPECT_EQ(t.PaneVar("#{alternate_on}"), "1");

  std::string want = "keys:";
  auto expect = [&](const std::string& name) {
    want += " <" + name + ">";
    ASSERT_TRUE(t.WaitFor(want)) << "waiting for <" << name << ">\n" << t.Capture();
  };
  // One at a time, so that each arrives on its own (an ESC followed at once by a key is Alt).
  t.SendText("a");
  expect("a");
  t.SendKeys({"Enter"});
  expect("enter");
  t.SendKeys({"Tab"});
  expect("tab");
  t.SendKeys({"BTab"});
  expect("shift+tab");
  t.SendKeys({"Up"});
  expect("up");
  t.SendKeys({"Escape"});
  expect("esc");
  t.SendKeys({"M-j"});
  expect("alt+j");
  t.SendKeys({"C-u"});
  expect("ctrl+u");
  t.SendText("é");
  expect("é");
  t.SendKeys({"Space"});
  expect(" ");
  t.Paste("pasted\nlines \x1b[A!");
  expect("[pasted\\nlines \\e[A!]");

  t.SendText("q");
  EXPECT_EQ(t.WaitExit(), 0);
}

TEST(TuiE2E, ResizeReachesTheProgram) {
  Tmux t;
  ASSERT_TRUE(t.Start({TUI_DEMO}, {}, 80, 24));
  ASSERT_TRUE(t.WaitFor("size: 80x24")) << t.Capture();
  t.Resize(100, 30);
  ASSERT_TRUE(t.WaitFor("size: 100x30")) << t.Capture();
  t.SendText("q");
  EXPECT_EQ(t.WaitExit(), 0);
}

TEST(TuiE2E, QuitRestoresTheTerminal) {
  Tmux t;
  ASSERT_TRUE(t.Start(kDemoThenStty, {}, 120, 40));
  ASSERT_TRUE(t.WaitFor("size: 120x40")) << t.Capture();
  t.SendText("q");
  ExpectRestored(t, 0);
}

TEST(TuiE2E, SignalsRestoreTheTerminal) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    Tmux t;
    ASSERT_TRUE(t.Start(kDemoThenStty, {}, 120, 40));
    ASSERT_TRUE(t.WaitFor("size: 120x40")) << t.Capture();
    const pid_t demo = DemoPid(t);
    ASSERT_GT(demo, 0);
    ::kill(demo, sig);
    ExpectRestored(t, 128 + sig);
  }
}

TEST(TuiE2E, NotATerminalIsAnError) {
  const auto r = e2e::RunCommand({"sh", "-c", "\"$0\" < /dev/null 2>&1", TUI_DEMO});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: open terminal: stdin is not a terminal\n");
}

}  // namespace
