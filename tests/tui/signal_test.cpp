// Ways out that end the process: run the program in a child on a pty and look
// at the terminal and the child's status from outside.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "tui/program.hpp"
#include "tui/program_harness.hpp"
#include "tui/pty.hpp"

namespace tui::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLeave = "\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l";

// Forks a child that runs a program on the pty's slave; the keys "s" and "a" crash it,
// and "z" asks for a suspend.
pid_t StartChild(Pty& pty) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  Recorder rec;
  TestModel model{rec};
  model.update = [](const Msg& m) {
    if (Describe(m) == "key:s") ::raise(SIGSEGV);
    if (Describe(m) == "key:a") std::abort();
    if (Describe(m) == "key:z") return C::Suspend();
    return C();
  };
  Program<Msg> program(model, Options{.inputFd = pty.slave(), .outputFd = pty.slave()});
  const auto result = program.Run();
  std::_Exit(result ? 0 : 1);
}

// Waits for the child to end or stop, reading its output meanwhile.
int WaitChild(Pty& pty, pid_t pid, int flags = 0) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    pty.ReadOnce(10);
    const pid_t r = ::waitpid(pid, &status, WNOHANG | flags);
    if (r == pid) {
      pty.Drain(50ms);
      return status;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "child did not end";
  return status;
}

bool WaitFor(Pty& pty, std::string_view needle, size_t from = 0) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pty.Output().find(needle, from) != std::string::npos) return true;
    pty.ReadOnce(10);
  }
  return false;
}

TEST(Signals, EndingSignalsExitWith128PlusTheSignal) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    Pty pty(80, 24, false);
    const pid_t pid = StartChild(pty);
    ASSERT_TRUE(WaitFor(pty, "ready"));
    ::kill(pid, sig);
    const int status = WaitChild(pty, pid);
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_TRUE(pty.Output().ends_with(kLeave)) << sig;
    EXPECT_TRUE(SameModes(pty.Modes(), pty.original())) << sig;
  }
}

TEST(Signals, CrashesRestoreTheTerminalThenTakeTheirCourse) {
  struct Case {
    std::string key;
    int sig;
  };
  for (const auto& c : {Case{"s", SIGSEGV}, Case{"a", SIGABRT}}) {
    Pty pty(80, 24, false);
    const pid_t pid = StartChild(pty);
    ASSERT_TRUE(WaitFor(pty, "ready"));
    pty.Type(c.key);
    const int status = WaitChild(pty, pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.key;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_NE(pty.Output().find(kLeave), std::string::npos) << c.key;
    EXPECT_TRUE(SameModes(pty.Modes(), pty.original())) << c.key;
  }
}

// A SIGTSTP from outside and the program's own suspend command leave and come back alike.
TEST(Signals, StopAndContinue) {
  for (const bool fromOutside : {true, false}) {
    SCOPED_TRACE(fromOutside ? "SIGTSTP" : "suspend command");
    Pty pty(80, 24, false);
    const pid_t pid = StartChild(pty);
    ASSERT_TRUE(WaitFor(pty, "ready"));
    if (fromOutside) {
      ::kill(pid, SIGTSTP);
    } else {
      pty.Type("z");
    }
    const int stopped = WaitChild(pty, pid, WUNTRACED);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    EXPECT_TRUE(pty.Output().ends_with(kLeave));  // the shell gets its screen back
    EXPECT_TRUE(SameModes(pty.Modes(), pty.original()));

    const size_t mark = pty.Output().size();
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(WaitFor(pty, "ready", mark));  // taken again and drawn in full
    const std::string after = pty.Output().substr(mark);
    EXPECT_NE(after.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(after.find("\x1b[2J"), std::string::npos);
    EXPECT_FALSE(SameModes(pty.Modes(), pty.original()));  // raw again

    pty.Type("q");
    const int status = WaitChild(pty, pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(SameModes(pty.Modes(), pty.original()));
  }
}

}  // namespace
}  // namespace tui::testing
