/*
 * Runs real scripts and system programs as children to check how they are started, waited for,
 * limited, signalled and reaped. Scripts placed in a FakeBin are started through Start,
 * StartReading or RunDetached, and the tests learn what happened from files the scripts write and
 * from whether their pids are gone. Detached children go on by themselves, so what they do is
 * polled for with Eventually instead of looked at once. Changes to the environment, the signal
 * mask and signal handling touch the whole process and are undone; the way out, which cannot be
 * undone, runs in a death test's own process.
 */
#include "base/process.hpp"
#include "base/signal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "player/fake_bin.hpp"

namespace {

using lumo_test::Eventually;
using lumo_test::FakeBin;
using lumo_test::ProcessGone;
using lumo_test::ReadFile;
using lumo_test::ReadLines;
using lumo_test::ShQuote;
using namespace std::chrono_literals;

// Runs a child to its end and gives its exit code.
int RunToEnd(const std::vector<std::string>& argv) {
  // A child that could not be started or was ended by a signal gives -1, which no exit code (0 to
  // 255) can be mistaken for.
  auto child = base::Start(argv);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  if (!child) return -1;
  auto status = child->Wait();
  EXPECT_TRUE(status.has_value());
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(ProcessTest, ArgumentsArriveExactlyAsGiven) {
  FakeBin bin;
  const auto out = bin.dir() / "args";
  // The brackets make an empty argument visible and show where one with a newline in it begins and
  // ends.
  bin.Add("show-args",
          "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > " + ShQuote(out.string()) + "\n");
  // A shell would split, expand or run most of these, so they arrive unchanged only if no shell
  // comes between.
  const std::vector<std::string> args = {"Wake up; now", "$(rm -rf ~)", "",       "a\"b'c", "*",
                                         "two\nlines",   "-x",          "`id`|&>"};
  std::string expected;
  for (const auto& a : args) expected += "<" + a + ">\n";

  // Looked up on PATH by name, and used as written with a "/".
  for (const std::string& program :
       {std::string("show-args"), (bin.bin() / "show-args").string()}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunToEnd(argv), 0);
    EXPECT_EQ(ReadFile(out), expected) << program;
    // Without this the second round could pass on the file that the first one left.
    std::filesystem::remove(out);
  }
}

TEST(ProcessTest, NulInAnArgumentArrivesAsAReplacementCharacter) {
  FakeBin bin;
  const auto out = bin.dir() / "args";
  bin.Add("show-args",
          "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > " + ShQuote(out.string()) + "\n");
  // Arguments reach a program as C strings, which end at the first NUL, so "Wake\0up" would arrive
  // as "Wake". Each NUL becomes the three bytes EF BF BD, U+FFFD in UTF-8. The lengths 7 and 2 are
  // given because a string made from the bare literal would stop at the NUL too.
  EXPECT_EQ(RunToEnd({"show-args", "start", std::string("Wake\0up", 7), std::string("\0\0", 2)}),
            0);
  EXPECT_EQ(ReadFile(out), "<start>\n<Wake\xEF\xBF\xBDup>\n<\xEF\xBF\xBD\xEF\xBF\xBD>\n");
}

TEST(ProcessTest, ChildLeadsASessionAndGroupWithoutTerminal) {
  // The script splits its own stat line on spaces. Field 2 is the program's name, so a script name
  // with a space in it would shift the numbers of the fields after it.
  FakeBin bin;
  const auto out = bin.dir() / "stat";
  // Fields 1, 5, 6 and 7 of /proc/PID/stat: pid, process group, session, terminal.
  bin.Add("show-session",
          "set -- $(cat /proc/$$/stat); echo \"$1 $5 $6 $7\" > " + ShQuote(out.string()) + "\n");
  EXPECT_EQ(RunToEnd({"show-session"}), 0);
  const auto fields = ReadLines(out);
  ASSERT_EQ(fields.size(), 1u);
  std::istringstream in(fields[0]);
  // The terminal starts at -1 because 0 is the value that passes: a line with that field missing
  // must not read as "no terminal".
  long pid = 0, group = 0, session = 0, tty = -1;
  in >> pid >> group >> session >> tty;
  // A process that leads its group and its session has its own pid as the id of both.
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0) << "the child has a controlling terminal";
}

TEST(ProcessTest, DetachedChildPastItsLimitIsEndedWithItsGroup) {
  FakeBin bin;
  // The script starts a grandchild and either leaves on SIGTERM or ignores it.
  const std::string grandchild = "sleep 1000 & echo $! > \"$1.grandchild\"\n";
  bin.AddLogging("leaves", grandchild +
                               "trap 'echo term >> \"$1.term\"; exit 0' TERM\n"
                               "while :; do sleep 0.05; done");
  // The trap comes after the grandchild's start, so only the script ignores SIGTERM; the sleep
  // would still end on it. The script itself has to be killed.
  bin.AddLogging("stays", grandchild + "trap '' TERM\nwhile :; do sleep 0.05; done");
  for (const std::string name : {"leaves", "stays"}) {
    const std::string tag = (bin.dir() / name).string();
    base::RunDetached({name, tag}, base::RunLimit{100ms, 100ms});
    // Waiting for each script before starting the next keeps the log in start order, which the
    // choice by index below relies on.
    ASSERT_TRUE(Eventually([&] { return !ReadLines(tag + ".grandchild").empty(); })) << name;
  }
  const auto pids = bin.LoggedPids();
  ASSERT_EQ(pids.size(), 2u);
  for (size_t i = 0; i < pids.size(); ++i) {
    const std::string tag = (bin.dir() / (i == 0 ? "leaves" : "stays")).string();
    const pid_t grand = std::stoi(ReadLines(tag + ".grandchild")[0]);
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pids[i]) && ProcessGone(grand); })) << tag;
  }
  // The trap writes one line each time it runs, so this also shows that SIGTERM came first and
  // came once.
  EXPECT_EQ(ReadLines((bin.dir() / "leaves.term").string()), (std::vector<std::string>{"term"}));
  EXPECT_TRUE(ReadLines((bin.dir() / "stays.term").string()).empty());
}

// Scripts whose group outlives them: each starts a grandchild that ignores SIGTERM
// and writes its pid to "<tag>.grandchild". "leaves-early" then waits for
// "<tag>.go" (or leaves at once without it) and exits; "stays" never leaves.
void AddGroupScripts(const FakeBin& bin) {
  // This grandchild is a shell that ignores SIGTERM, and the sleeps it runs inherit that. It goes
  // only when the group is killed.
  const std::string grandchild =
      "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' &\necho $! > \"$1.grandchild\"\n";
  bin.AddLogging("leaves-early", grandchild +
                                     "while [ -n \"$2\" ] && [ ! -e \"$1.go\" ]; do sleep 0.01; "
                                     "done\nexit 0");
  bin.AddLogging("stays", grandchild + "trap '' TERM\nwhile :; do sleep 0.05; done");
}

// Polls for the pid file, since RunDetached returns without waiting for the script to write it. If
// none appears the test is marked as failed and -1 is returned; an ASSERT cannot be used in a
// function that returns a value.
pid_t GrandchildOf(const std::string& tag) {
  pid_t pid = -1;
  EXPECT_TRUE(Eventually([&] {
    const auto lines = ReadLines(tag + ".grandchild");
    if (lines.empty()) return false;
    pid = std::stoi(lines[0]);
    return true;
  })) << tag;
  return pid;
}

TEST(ProcessTest, AGroupWhoseLeaderHasLeftIsStillEndedAtItsLimit) {
  FakeBin bin;
  AddGroupScripts(bin);
  const std::string tag = (bin.dir() / "early").string();
  // A process group lives on while it has a member, even after its leader is reaped. The limit
  // therefore has to hold for the group, not for the one pid that was started.
  base::RunDetached({"leaves-early", tag}, base::RunLimit{200ms, 100ms});
  const pid_t grand = GrandchildOf(tag);
  ASSERT_EQ(bin.LoggedPids().size(), 1u);
  const pid_t leader = bin.LoggedPids()[0];
  // The leader goes at once, reaped; its grandchild shrugs off the SIGTERM and is
  // killed at the group's deadline all the same.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(leader); }));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grand); }))
      << "the grandchild outlived its limit";
}

// The kernel makes a new id at each boot. Pids and start times mean nothing from one boot to the
// next, so the record files written below carry this id both in their name and in their first
// line.
std::string BootId() {
  return ReadLines("/proc/sys/kernel/random/boot_id").at(0);
}

// A death test's process runs the test again from its start, with a FakeBin of its
// own: what both sides must see goes to the directory named in the environment,
// which the parent sets and the child inherits.
std::string SharedDir(const FakeBin& bin) {
  // The first call, in the parent, finds the variable unset and sets it; the child's call then
  // gets the parent's directory, not that of its own FakeBin. The tests unset it at their end, or
  // the next death test would be given a directory that is not its own.
  if (const char* dir = std::getenv("LUMO_TEST_SHARED")) return dir;
  ::setenv("LUMO_TEST_SHARED", bin.dir().c_str(), 1);
  return bin.dir().string();
}

// The pids that scripts wrote to the shared log, one a line.
std::vector<pid_t> SharedPids(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const auto& line : ReadLines(dir + "/pids")) pids.push_back(std::stoi(line));
  return pids;
}

// In a process of its own (the way out stops all starts for good): every group is
// ended, however it behaves, and nothing starts afterwards.
TEST(ProcessDeathTest, TheWayOutEndsEveryGroup) {
  // In this style the test binary is run afresh for the child, which goes through the test from
  // its top down to EXPECT_EXIT, instead of being forked with the parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeBin bin;
  const std::string dir = SharedDir(bin);
  const std::string logPid = "echo $$ >> " + ShQuote(dir + "/pids") + "\n";
  const std::string grandchild =
      "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' &\necho $! >> " +
      ShQuote(dir + "/pids") + "\n";
  // Five pids end up in the log: two each from stays and leaves-early, for the script and its
  // grandchild, and one from polite, whose exec keeps the pid it has just logged.
  bin.Add("stays", logPid + grandchild + "trap '' TERM\nwhile :; do sleep 0.05; done");
  bin.Add("leaves-early", logPid + grandchild + "exit 0");
  bin.Add("polite", logPid + "exec sleep 1000");
  // The exit code tells the outcomes apart: 2 means the scripts did not all come up, 3 that a
  // start still worked after EndChildren. std::_Exit runs no destructors, so owned is not dropped
  // on the way. The limit of an hour on polite is far too long to be what ends it.
  EXPECT_EXIT(
      {
        auto owned = base::Start({"stays"});  // held and never waited for
        base::RunDetached({"leaves-early"});
        base::RunDetached({"polite"}, base::RunLimit{1h, 1h});
        if (!owned || !Eventually([&] { return SharedPids(dir).size() == 5; })) std::_Exit(2);
        base::EndChildren(300ms);
        std::_Exit(base::Start({"polite"}) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent reads the pids from the shared directory, as the process that started them is gone
  // by now.
  const auto pids = SharedPids(dir);
  EXPECT_EQ(pids.size(), 5u);
  for (pid_t pid : pids) EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); })) << pid;
  ::unsetenv("LUMO_TEST_SHARED");
}

// A child hears of it when the process is killed, which no handler can see.
TEST(ProcessDeathTest, ChildrenAreToldWhenTheProcessIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeBin bin;
  const std::string dir = SharedDir(bin);
  bin.Add("listens", "echo $$ >> " + ShQuote(dir + "/pids") + "\ntrap 'echo term >> " +
                         ShQuote(dir + "/heard") + "; exit 0' TERM\nwhile :; do sleep 0.05; done");
  EXPECT_EXIT(
      {
        // Started from a thread that ends at once: the death signal is not tied to it.
        std::thread([] { base::RunDetached({"listens"}); }).join();
        if (!Eventually([&] { return SharedPids(dir).size() == 1; })) std::_Exit(2);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const auto pids = SharedPids(dir);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pids[0]); }));
  // The script writes this line only from its trap, so it was told with SIGTERM and had time to
  // act, not killed outright.
  EXPECT_EQ(ReadLines(dir + "/heard"), (std::vector<std::string>{"term"}));
  ::unsetenv("LUMO_TEST_SHARED");
}

TEST(ProcessTest, TheNextStartEndsWhatAKilledRunRecordedAndNoPidUsedAgain) {
  FakeBin bin;
  // Two groups are recorded as left over from a killed run and must be ended, one with its leader
  // alive and one with only a grandchild. Two bystanders must live through the same cleanup.
  AddGroupScripts(bin);
  bin.AddLogging("bystander", "exec sleep 1000");
  lumo_test::TempDir run;
  const std::string stays = (bin.dir() / "stays").string();
  const std::string early = (bin.dir() / "early").string();
  base::RunDetached({"stays", stays});
  // The second argument makes the script wait for the .go file, so that its start time can be read
  // while it still runs.
  base::RunDetached({"leaves-early", early, "wait"});
  base::RunDetached({"bystander"});  // its pid comes with another start time: used again
  base::RunDetached({"bystander"});  // recorded by a run that is still going
  ASSERT_TRUE(Eventually([&] { return bin.LoggedPids().size() == 4; }));
  // The indexes below follow the starts above: 0 is stays, 1 is leaves-early, 2 and 3 are the
  // bystanders.
  const auto pids = bin.LoggedPids();
  std::vector<uint64_t> starts;
  // A pid can be given to a new process once the old one is gone, so a process is known by its pid
  // together with its start time.
  for (pid_t pid : pids) starts.push_back(base::ProcessStartTime(pid).value_or(0));
  const pid_t staysGrand = GrandchildOf(stays), earlyGrand = GrandchildOf(early);
  // The early leader leaves; its grandchild holds the group.
  lumo_test::WriteFile(early + ".go", "");
  ASSERT_TRUE(Eventually([&] { return ProcessGone(pids[1]); }));

  // A record is one line: the pid of the group's leader, a space and its start time.
  const auto line = [&](size_t i, uint64_t start) {
    return std::to_string(pids[i]) + " " + std::to_string(start) + "\n";
  };
  const std::string boot = "boot " + BootId() + "\n";
  // A run that was killed (its own pid with a start time that is not its own), and
  // one still running: this process.
  const std::string killed =
      (run.path() / ("children." + BootId() + "." + std::to_string(::getpid()) + ".1")).string();
  // The last part of this file's name is the start time of the run that wrote it. Here it is 1,
  // which does not fit this process, so that run counts as gone although its pid is in use. In the
  // same way starts[2] + 1 makes the first bystander's pid look as if it had passed to another
  // process.
  lumo_test::WriteFile(killed,
                       boot + line(0, starts[0]) + line(1, starts[1]) + line(2, starts[2] + 1));
  // With the true start time in its name, this file belongs to a run that is still alive, so what
  // it lists must be left alone.
  const std::string live =
      (run.path() / ("children." + BootId() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(base::ProcessStartTime(::getpid()).value())))
          .string();
  lumo_test::WriteFile(live, boot + line(3, starts[3]));

  base::RecordChildrenIn(run.path().string(), 300ms);
  for (pid_t pid : {pids[0], staysGrand, earlyGrand}) {
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); })) << pid;
  }
  EXPECT_FALSE(ProcessGone(pids[2])) << "a pid used again was hit";
  EXPECT_FALSE(ProcessGone(pids[3])) << "a running process's child was hit";
  // The dead run's file goes away with its groups. The live file then comes to three lines, the
  // boot line and one for each bystander, because this process started both of them.
  EXPECT_FALSE(std::filesystem::exists(killed));
  // This process records its own groups now: the bystanders are what is left.
  EXPECT_TRUE(Eventually([&] { return ReadLines(live).size() == 3; }))
      << testing::PrintToString(ReadLines(live));
  // The bystanders sleep for 1000 seconds and have no limit, so the test ends them itself.
  for (size_t i : {size_t{2}, size_t{3}}) ::kill(pids[i], SIGKILL);
}

TEST(ProcessTest, TheRuntimeDirectoryIsPrivate) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& home)> prepare;  // gives XDG_RUNTIME_DIR
    std::string want;                                          // under the home; empty: refused
  };
  // XDG_RUNTIME_DIR is used only if it is an absolute path closed to others; otherwise the
  // directory falls back to .config/lumo/run under the home. A directory that is already there is
  // tightened, but a link is refused, even one that leads to a directory of our own.
  const std::vector<Case> cases = {
      {"no XDG_RUNTIME_DIR", [](const fs::path&) { return ""; }, ".config/lumo/run"},
      {"a private XDG_RUNTIME_DIR",
       [](const fs::path& home) {
         // A new directory's mode depends on the umask, so it is set outright afterwards.
         fs::create_directory(home / "xdg");
         ::chmod((home / "xdg").c_str(), 0700);
         return (home / "xdg").string();
       },
       "xdg/lumo"},
      {"one that others may enter",
       [](const fs::path& home) {
         fs::create_directory(home / "xdg");
         ::chmod((home / "xdg").c_str(), 0755);
         return (home / "xdg").string();
       },
       ".config/lumo/run"},
      {"a relative one", [](const fs::path&) { return "xdg"; }, ".config/lumo/run"},
      {"an open directory of ours is closed",
       [](const fs::path& home) {
         fs::create_directories(home / ".config/lumo/run");
         ::chmod((home / ".config/lumo/run").c_str(), 0755);
         return "";
       },
       ".config/lumo/run"},
      {"a link in its place",
       [](const fs::path& home) {
         fs::create_directories(home / ".config/lumo");
         fs::create_directory(home / "elsewhere");
         fs::create_directory_symlink(home / "elsewhere", home / ".config/lumo/run");
         return "";
       },
       ""},
  };
  for (const Case& c : cases) {
    lumo_test::TempDir home;
    lumo_test::ScopedEnv h("HOME", home.path().string());
    // The directory must be prepared before the variable is set, as prepare gives the path to put
    // in it.
    const std::string xdg = c.prepare(home.path());
    lumo_test::ScopedEnv x("XDG_RUNTIME_DIR", xdg);
    auto dir = base::RuntimeDir();
    if (c.want.empty()) {
      EXPECT_FALSE(dir.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().message();
    EXPECT_EQ(*dir, (home.path() / c.want).string()) << c.name;
    // lstat looks at the entry itself, where stat would follow a link and report on its target.
    struct stat st;
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

// Neither output nor its end is enough: hangs has written something, and closes-and-stays gives
// end of file at once, yet both run on past the 200 ms and so give no value.
TEST(ProcessTest, ReadAllAndWaitGivesTheOutputOnlyOfAChildThatEndsInTime) {
  FakeBin bin;
  bin.Add("answers", "printf 'Mute: no\\n'\n");
  bin.Add("hangs", "printf 'partial'\nexec sleep 1000\n");
  bin.Add("closes-and-stays", "exec >&-\nexec sleep 1000\n");
  struct Case {
    const char* program;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"answers", "Mute: no\n"},
                                         {"hangs", std::nullopt},
                                         {"closes-and-stays", std::nullopt}}) {
    auto child = base::StartReading({c.program});
    ASSERT_TRUE(child.has_value()) << c.program;
    const pid_t pid = child->Pid();
    EXPECT_EQ(base::ReadAllAndWait(*child, 200ms), c.want) << c.program;
    EXPECT_TRUE(child->Done());
    // The child must be gone in the failing cases as well, which means that running out of time
    // ends and reaps it.
    EXPECT_TRUE(ProcessGone(pid)) << c.program << " was left running";
  }
}

TEST(ProcessTest, StdioIsNullAndNoDescriptorIsInherited) {
  FakeBin bin;
  const auto out = bin.dir() / "fds";
  // Descriptors without close-on-exec, as a library might leave them.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Neither pipe nor dup2 sets close-on-exec, so all three descriptors would pass through exec if
  // nothing closed them.
  const int high = ::dup2(pipeFds[0], 57);
  ASSERT_EQ(high, 57);
  // The three links are read before the braces because inside them descriptor 1 is already the
  // output file. The closing exit 0 is needed since the last test in the loop fails when the
  // descriptor is not open, and that would become the script's exit code.
  bin.Add("show-fds",
          "r0=$(readlink /proc/$$/fd/0); r1=$(readlink /proc/$$/fd/1); r2=$(readlink "
          "/proc/$$/fd/2)\n"
          "{ echo \"$r0\"; echo \"$r1\"; echo \"$r2\"\n"
          "  for n in \"$@\"; do [ -e /proc/$$/fd/$n ] && echo \"open $n\"; done; } > " +
              ShQuote(out.string()) + "\nexit 0\n");
  EXPECT_EQ(RunToEnd({"show-fds", std::to_string(pipeFds[0]), std::to_string(pipeFds[1]), "57"}),
            0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(high);
  // A descriptor that got through would add an "open" line after these three.
  EXPECT_EQ(ReadLines(out), (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
}

TEST(ProcessTest, SignalMaskAndIgnoredSignalsAreReset) {
  FakeBin bin;
  const auto out = bin.dir() / "status";

  // A blocked signal stays blocked and an ignored one stays ignored across exec, so without a
  // reset the child would begin with both.
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  struct sigaction ignore {
  }, oldUsr2{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &oldUsr2);
  ::sigaction(SIGHUP, &ignore, &oldHup);

  // cp copies its own status; a shell would clear the mask itself and hide a fault.
  const int code = RunToEnd({"/bin/cp", "/proc/self/status", out.string()});

  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  // Nothing that could leave the test early stands between the change and its undoing, or later
  // tests would run with these signals blocked and ignored.
  EXPECT_EQ(code, 0);
  std::vector<std::string> sig;
  for (const auto& line : ReadLines(out)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) sig.push_back(line);
  }
  // The masks are hexadecimal, with signal n at bit n - 1. On x86 and Arm an inherited block of
  // SIGUSR1 (10) and SIGTERM (15) would show as 4200, and ignored SIGHUP (1) and SIGUSR2 (12) as
  // 801.
  EXPECT_EQ(sig,
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
}

TEST(ProcessTest, StartRefusesWhatCannotRun) {
  FakeBin bin;
  bin.Add("show", "");
  bin.Add("bad-interpreter", "");
  // The script is found on PATH, and only exec itself discovers that its interpreter is missing.
  // Start must therefore report a failure of exec, not just one of the lookup.
  lumo_test::WriteFile(bin.bin() / "bad-interpreter", "#!/nonexistent/sh\n");
  lumo_test::WriteFile(bin.bin() / "not-executable", "#!/bin/sh\n");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"no-such-program"},
      {(bin.bin() / "no-such-program").string()},
      {"not-executable"},
      {"bad-interpreter"},
      {std::string("sh\0ow", 5)},  // a NUL in the program name names no program
  };
  for (const auto& argv : cases) {
    auto child = base::Start(argv);
    EXPECT_FALSE(child.has_value()) << (argv.empty() ? "(empty)" : argv[0]);
  }
}

TEST(ProcessTest, WaitForIsBoundedAndKillEndsTheChild) {
  FakeBin bin;
  bin.Add("exit3", "exit 3\n");
  bin.Add("sleeper", "exec sleep 1000\n");

  auto quick = base::Start({"exit3"});
  ASSERT_TRUE(quick.has_value());
  // The outer value says whether the wait itself worked, the inner one whether the child has
  // ended. An empty inner value means that it is still running.
  auto status = quick->WaitFor(10s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 3);
  EXPECT_TRUE(quick->Done());
  EXPECT_TRUE(quick->Kill(SIGKILL).has_value());  // harmless once reaped

  auto slow = base::Start({"sleeper"});
  ASSERT_TRUE(slow.has_value());
  const pid_t pid = slow->Pid();
  auto running = slow->WaitFor(30ms);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(ProcessGone(pid));
  // A raised signal's descriptor ends a long wait at once; the child runs on.
  auto stop = base::Signal::Make();
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    stop->Raise();
  });
  // With an hour to wait, coming back soon can only be the work of the descriptor.
  auto woken = slow->WaitFor(std::chrono::hours(1), stop->Fd());
  // The join comes before the next ASSERT, because leaving the test with the thread still joinable
  // would end the whole program.
  raiser.join();
  ASSERT_TRUE(woken.has_value());
  EXPECT_FALSE(woken->has_value());
  EXPECT_FALSE(ProcessGone(pid));
  ASSERT_TRUE(slow->Kill(SIGKILL).has_value());
  auto killed = slow->Wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(ProcessTest, DetachedAndDroppedChildrenAreReaped) {
  FakeBin bin;
  const auto release = bin.dir() / "release";
  bin.AddLogging("quick");
  // The loop gives up after 3000 rounds of 0.01 s, about half a minute, so the script does not
  // stay behind if the test stops before the release.
  bin.AddLogging("lingering", "i=0; while [ ! -e " + ShQuote(release.string()) +
                                  " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done");

  // A script that outlives many short ones started after it.
  base::RunDetached({"lingering"});
  // Waiting here makes the lingering script the first in the log, so that pids[0] below is its
  // pid.
  ASSERT_TRUE(Eventually([&] { return bin.LoggedPids().size() == 1; }));
  for (int i = 0; i < 20; ++i) base::RunDetached({"quick", std::to_string(i)});
  {
    auto dropped = base::Start({"quick", "dropped"});  // goes out of scope unreaped
    ASSERT_TRUE(dropped.has_value());
  }
  base::RunDetached({"no-such-program"});  // ignored
  // The 22 are the lingering script, the twenty quick ones and the dropped one; the program that
  // does not exist logs nothing.
  ASSERT_TRUE(Eventually([&] { return bin.LoggedPids().size() == 22; }));

  const auto pids = bin.LoggedPids();
  EXPECT_TRUE(Eventually([&] {
    // Starting at 1 leaves out the lingering script. The others must be reaped while it still
    // runs, so waiting for it must not hold them up.
    for (size_t i = 1; i < pids.size(); ++i) {
      if (!ProcessGone(pids[i])) return false;
    }
    return true;
  })) << "a finished detached child was left a zombie";
  EXPECT_FALSE(ProcessGone(pids[0]));

  lumo_test::WriteFile(release, "");
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pids[0]); }));
}

TEST(ProcessTest, FindExecutableLooksForExecutableRegularFiles) {
  FakeBin bin;
  lumo_test::TempDir second;
  bin.Add("tool", "");
  lumo_test::WriteFile(bin.bin() / "plain", "");
  // The execute bit on a directory means that it may be entered, so that bit alone does not make a
  // program; the entry must be a regular file too.
  std::filesystem::create_directory(bin.bin() / "dir");
  ::chmod((bin.bin() / "dir").c_str(), 0755);
  std::filesystem::create_symlink(bin.bin() / "tool", bin.bin() / "link");
  std::filesystem::create_symlink(bin.bin() / "missing", bin.bin() / "dangling");
  lumo_test::WriteFile(second.path() / "tool", "");
  ::chmod((second.path() / "tool").c_str(), 0755);
  lumo_test::ScopedEnv path("PATH", bin.bin().string() + ":" + second.path().string());

  const std::string b = bin.bin().string();
  // A link to a program is given by its own path, not by that of its target. A name with a slash
  // is not searched for on PATH but still has to be executable.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tool", b + "/tool"},  // the first on PATH wins
      {"link", b + "/link"},      {"plain", std::nullopt},      {"dir", std::nullopt},
      {"dangling", std::nullopt}, {"missing", std::nullopt},    {"", std::nullopt},
      {b + "/tool", b + "/tool"}, {b + "/plain", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(base::FindExecutable(name), want) << name;
}

}  // namespace
