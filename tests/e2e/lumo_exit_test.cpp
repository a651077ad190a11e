// lumo's way out in a real terminal: quitting while one-shot alarms fire leaves
// each one either rung and switched off or not rung at all; every way out ends the
// callback script and whatever it started; and after lumo was killed outright, the
// next start ends what was left and gives the volume back.
//
// The wall clock is faked with libfaketime so that the alarms are due a moment
// after the start; the monotonic clock stays real.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Tmux;
using lumo_e2e::kFakeTimeLib;
using lumo_e2e::PollFor;
using lumo_e2e::ReadFile;
using lumo_e2e::Sql;
using lumo_e2e::WriteScript;

bool Gone(pid_t pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

std::vector<pid_t> Pids(const std::string& log) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) pids.push_back(std::atoi(line.c_str()));
  return pids;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A throw-away HOME with a runtime directory of its own and fake programs in
// HOME/bin that log to HOME/logs.
struct Session {
  void Prepare() {
    ASSERT_TRUE(fs::exists(kFakeTimeLib)) << "libfaketime is missing; scripts/deps installs it";
    bin_ = t_.Home() + "/bin";
    logs_ = t_.Home() + "/logs";
    xdg_ = t_.Home() + "/xdg";
    fs::create_directories(bin_);
    fs::create_directories(logs_);
    fs::create_directories(xdg_);
    ::chmod(xdg_.c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(lumo_e2e::CreateDatabase(t_));
  }

  std::string SearchPath() const {
    const char* p = std::getenv("PATH");
    return bin_ + ":" + (p && *p ? p : "/usr/bin:/bin");
  }

  std::map<std::string, std::string> Env(const std::string& start) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"TZ", "UTC"},
            {"XDG_RUNTIME_DIR", xdg_},
            {"LD_PRELOAD", kFakeTimeLib},
            {"FAKETIME", "@" + start},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            // A lumo built with AddressSanitizer would refuse the preloaded library.
            {"ASAN_OPTIONS",
             (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}};
  }

  // lumo under a shell that shows its exit status afterwards.
  void StartLumo(const std::string& start) {
    ASSERT_TRUE(t_.Start({"sh", "-c", "\"$@\"; echo EXIT=$?; sleep 60", "sh", "env",
                          "PATH=" + SearchPath(), LUMO_BINARY},
                         Env(start), 120, 50));
    lumo_ = lumo_e2e::LumoPid(t_);
    ASSERT_GT(lumo_, 0);
    ASSERT_TRUE(t_.WaitFor("Monday, 01 June 2026", 20s)) << t_.Capture();
  }

  void ExpectExit(int status) {
    EXPECT_TRUE(t_.WaitFor("EXIT=" + std::to_string(status), 20s)) << t_.Capture();
  }

  // A callback script that logs its pid, starts a grandchild that ignores SIGTERM
  // (which logs its own), and then waits a long while.
  void AddCallback() {
    const std::string pids = logs_ + "/callback.pids";
    WriteScript(bin_ + "/lumo-hook", "echo $$ >> '" + pids +
                                         "'\n"
                                         "sh -c 'trap \"\" TERM; echo $$ >> \"$0\"; "
                                         "while :; do sleep 0.05; done' '" +
                                         pids + "' &\nsleep 30\n");
  }

  Tmux t_;
  std::string bin_, logs_, xdg_;
  pid_t lumo_ = -1;
};

class ExitTest : public ::testing::Test, public Session {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Prepare()); }
};

// Ways out while alarms are being recorded: the signals that end lumo, and
// Ctrl+C through the interface.
struct Quit {
  const char* name;
  std::function<void(Tmux&, pid_t)> leave;
};

const std::vector<Quit> kQuits = {
    {"SIGTERM", [](Tmux&, pid_t p) { ::kill(p, SIGTERM); }},
    {"SIGINT", [](Tmux&, pid_t p) { ::kill(p, SIGINT); }},
    {"SIGHUP", [](Tmux&, pid_t p) { ::kill(p, SIGHUP); }},
    {"ctrl_c", [](Tmux& tmux, pid_t) { tmux.SendKeys({"C-c"}); }},
};

TEST(QuitWhileFiringTest, AOneShotIsNeverLeftRungAndStillOn) {
  // Many one-shots in the same minute make the scheduler's check long enough that
  // the quit lands inside it; it comes as soon as the first is seen recorded. The
  // check still ends well within the time the way out waits for it.
  constexpr int kAlarms = 100;
  std::string insert = "INSERT INTO alarms (name, time, trigger) VALUES ";
  for (int i = 0; i < kAlarms; ++i) {
    insert += (i ? ", " : "") + std::string("('A") + std::to_string(i) + "', '07:00', 'once')";
  }
  for (int round = 0; round < 3; ++round) {
    for (const Quit& quit : kQuits) {
      SCOPED_TRACE(std::string(quit.name) + " round " + std::to_string(round));
      Session run;
      ASSERT_NO_FATAL_FAILURE(run.Prepare());
      Sql(run.t_, insert);
      ASSERT_NO_FATAL_FAILURE(run.StartLumo("2026-06-01 06:59:59"));
      ASSERT_TRUE(PollFor(
          [&] {
            return Sql(run.t_, "SELECT count(*) FROM alarms WHERE last_triggered IS NOT NULL") !=
                   "0";
          },
          20s))
          << run.t_.Capture();
      quit.leave(run.t_, run.lumo_);
      ASSERT_TRUE(run.t_.WaitFor("EXIT=", 20s)) << run.t_.Capture();
      // Rung and off, or not rung and on; never rung and still on (it would ring
      // again tomorrow).
      EXPECT_EQ(Sql(run.t_,
                    "SELECT count(*) FROM alarms WHERE last_triggered IS NOT NULL AND "
                    "enabled = 1"),
                "0");
      EXPECT_EQ(Sql(run.t_,
                    "SELECT count(*) FROM alarms WHERE last_triggered IS NULL AND "
                    "enabled = 0"),
                "0");
    }
  }
}

struct WayOut {
  const char* name;
  std::function<void(Tmux&, pid_t)> leave;
  int status;
  bool snoozeFirst;  // "q" does nothing while an alarm fires: quit just after a snooze
};

void PrintTo(const WayOut& w, std::ostream* os) {
  *os << w.name;
}

class ChildrenWayOut : public ExitTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(ChildrenWayOut, NoCallbackNorAnythingItStartedOutlivesLumo) {
  const WayOut& c = GetParam();
  AddCallback();
  Sql(t_,
      "INSERT INTO alarms (name, time, trigger) VALUES ('Wake', '07:00', 'once');"
      "INSERT INTO settings (key, value) VALUES ('callback_script', 'lumo-hook')");
  ASSERT_NO_FATAL_FAILURE(StartLumo("2026-06-01 06:59:56"));
  ASSERT_TRUE(t_.WaitFor("ALARM: Wake", 30s)) << t_.Capture();
  const std::string log = logs_ + "/callback.pids";
  ASSERT_TRUE(PollFor([&] { return Pids(log).size() == 2; })) << ReadFile(log);
  size_t started = 2;
  if (c.snoozeFirst) {
    t_.SendText("s");
    ASSERT_TRUE(t_.WaitFor("Snoozed 'Wake'")) << t_.Capture();
    started = 4;  // the snooze runs the script too
    ASSERT_TRUE(PollFor([&] { return Pids(log).size() == started; })) << ReadFile(log);
  }
  c.leave(t_, lumo_);
  ExpectExit(c.status);
  const auto pids = Pids(log);
  ASSERT_EQ(pids.size(), started);
  // Ended at the way out; reaped by lumo or, once lumo is gone, by init.
  for (pid_t pid : pids) EXPECT_TRUE(PollFor([&] { return Gone(pid); })) << pid;
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, ChildrenWayOut,
    ::testing::Values(
        WayOut{"q_after_snooze", [](Tmux& tmux, pid_t) { tmux.SendText("q"); }, 0, true},
        WayOut{"ctrl_c", [](Tmux& tmux, pid_t) { tmux.SendKeys({"C-c"}); }, 0, false},
        WayOut{"SIGTERM", [](Tmux&, pid_t p) { ::kill(p, SIGTERM); }, 128 + SIGTERM, false},
        WayOut{"SIGHUP", [](Tmux&, pid_t p) { ::kill(p, SIGHUP); }, 128 + SIGHUP, false},
        WayOut{"SIGINT", [](Tmux&, pid_t p) { ::kill(p, SIGINT); }, 128 + SIGINT, false}),
    [](const ::testing::TestParamInfo<WayOut>& way) { return std::string(way.param.name); });

// A process of the test's own, leading a session of its own as lumo's children do.
pid_t StartBystander() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  char sleep[] = "sleep", arg[] = "1000";
  char* argv[] = {sleep, arg, nullptr};
  const int rc = posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

uint64_t StartTime(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int n = 3; n <= 22 && rest >> field; ++n) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

TEST_F(ExitTest, TheStartAfterAKillEndsWhatWasLeftAndGivesTheVolumeBack) {
  AddCallback();
  WriteScript(bin_ + "/paplay", "echo $$ >> '" + logs_ + "/paplay.pids'\nexec sleep 60\n");
  WriteScript(bin_ + "/pactl",
              "echo \"$*\" >> '" + logs_ +
                  "/pactl.log'\n"
                  "case \"$1\" in\n"
                  "get-sink-volume) echo 'Volume: front-left: 39321 /  60% / -13.31 dB' ;;\n"
                  "get-sink-mute) echo 'Mute: no' ;;\n"
                  "get-default-sink) echo 'fake_sink' ;;\n"
                  "esac\n");
  const std::string sound = t_.Home() + "/ring.oga";
  std::ofstream(sound) << "not really sound";
  Sql(t_,
      "INSERT INTO alarms (name, time, trigger, sound_path) VALUES ('Wake', '07:00', 'once', '" +
          sound +
          "');"
          "INSERT INTO settings (key, value) VALUES ('callback_script', 'lumo-hook'), "
          "('crescendo_enabled', 'true'), ('crescendo_start_pct', '20'), "
          "('crescendo_end_pct', '80'), ('crescendo_duration_s', '60')");
  ASSERT_NO_FATAL_FAILURE(StartLumo("2026-06-01 06:59:56"));
  ASSERT_TRUE(t_.WaitFor("ALARM: Wake", 30s)) << t_.Capture();
  const std::string callbacks = logs_ + "/callback.pids", plays = logs_ + "/paplay.pids";
  ASSERT_TRUE(PollFor([&] { return Pids(callbacks).size() == 2 && !Pids(plays).empty(); }));
  const std::string run = xdg_ + "/lumo";
  // Mid-rise, with what is to be given back on record.
  ASSERT_TRUE(PollFor([&] {
    int sets = 0;
    for (const auto& line : Lines(logs_ + "/pactl.log"))
      sets += line.starts_with("set-sink-volume");
    return sets >= 2;
  }));
  bool recorded = false;
  for (const auto& e : fs::directory_iterator(run)) {
    recorded = recorded || e.path().filename().string().starts_with("volume.");
  }
  EXPECT_TRUE(recorded);

  ::kill(lumo_, SIGKILL);
  ExpectExit(128 + SIGKILL);
  const pid_t script = Pids(callbacks)[0], grandchild = Pids(callbacks)[1];
  // lumo's own children hear of it; the grandchild, ignoring SIGTERM, stays.
  EXPECT_TRUE(PollFor([&] { return Gone(script); }));
  for (pid_t pid : Pids(plays)) EXPECT_TRUE(PollFor([&] { return Gone(pid); })) << pid;
  ASSERT_FALSE(Gone(grandchild));

  // A record of an earlier killed run naming a pid that now belongs to another process.
  const pid_t bystander = StartBystander();
  ASSERT_GT(bystander, 0);
  const std::string boot = Lines("/proc/sys/kernel/random/boot_id").at(0);
  std::ofstream(run + "/children." + boot + ".999999999.1")
      << "boot " << boot << "\n"
      << bystander << " " << StartTime(bystander) + 1 << "\n";

  // The next start; without a terminal it ends at once, by its way out.
  fs::remove(logs_ + "/pactl.log");
  auto env = Env("2026-06-01 08:00:00");
  env["HOME"] = t_.Home();
  env["PATH"] = SearchPath();
  const auto again = e2e::RunCommand({"sh", "-c", "\"$0\" 2>&1", LUMO_BINARY}, env);
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_TRUE(PollFor([&] { return Gone(grandchild); })) << "the grandchild was left running";
  EXPECT_FALSE(Gone(bystander)) << "a pid used again was hit";
  // Given back by the sink's name, once; and forgotten.
  const auto calls = Lines(logs_ + "/pactl.log");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set-sink-volume fake_sink 39321"), 1)
      << testing::PrintToString(calls);
  for (const auto& e : fs::directory_iterator(run)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("volume.")) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with("children.")) << e.path();
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

}  // namespace
