// lumo firing alarms in a real terminal: the firing screen and its blinking
// clock, the sound through a fake audio program, the volume rise, snooze and
// dismiss, the callback script, and the bell when there is nothing to play.
//
// The wall clock is faked with libfaketime so that lumo starts a few seconds
// before an alarm's minute. Only the wall clock: the monotonic clock stays real,
// because lumo waits on it with calls that libfaketime does not translate.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Tmux;
using lumo_e2e::Has;
using lumo_e2e::kFakeTimeLib;
using lumo_e2e::PollFor;
using lumo_e2e::ReadFile;
using lumo_e2e::Sql;
using lumo_e2e::WriteScript;

// The two colours of the default settings as true-colour SGR parameters.
constexpr char kClockSgr[] = "38;2;0;255;136";
constexpr char kAlarmSgr[] = "38;2;255;68;68";
constexpr char kHint[] = "[Enter/Space/d] Dismiss  [s] Snooze 1min";

// The parent of a process, or -1 when there is no such process.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// One call of the callback script: its arguments.
using Call = std::vector<std::string>;

// A throw-away HOME with lumo's database, fake programs in HOME/bin that log
// to HOME/logs, and lumo started in a pane at a faked wall-clock time.
class FiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFakeTimeLib)) << "libfaketime is missing; scripts/deps installs it";
    bin_ = t_.Home() + "/bin";
    logs_ = t_.Home() + "/logs";
    fs::create_directories(bin_);
    fs::create_directories(logs_);
    ASSERT_NO_FATAL_FAILURE(lumo_e2e::CreateDatabase(t_));
    // The audio program logs its pid and arguments, then plays for a while.
    // The pid is its own until the end: sleep replaces the shell.
    WriteScript(bin_ + "/paplay",
                "printf '%s\\t%s\\n' \"$$\" \"$*\" >> '" + logs_ + "/paplay.log'\nexec sleep 30\n");
    WriteScript(bin_ + "/pactl", "printf '%s\\n' \"$*\" >> '" + logs_ + "/pactl.log'\n");
    // Each call: the number of arguments, then the arguments, all NUL-terminated.
    WriteScript(bin_ + "/lumo-test-hook",
                "printf '%s\\0' \"$#\" \"$@\" >> '" + logs_ + "/hook.log'\n");
  }

  // A sound file: the fake player never reads it, lumo only checks it exists.
  std::string MakeSound(const std::string& name) {
    const std::string path = t_.Home() + "/" + name;
    std::ofstream(path) << "not really sound";
    return path;
  }

  // Starts lumo at the faked local time `start` (UTC). With `withPlayer` false the
  // search path holds only the hook and pactl, so no audio program is found.
  void StartLumo(const std::string& start, bool withPlayer = true) {
    if (!withPlayer) fs::remove(bin_ + "/paplay");
    const char* path = std::getenv("PATH");
    const std::string searchPath = withPlayer && path ? bin_ + ":" + path : bin_;
    // A lumo built with AddressSanitizer would refuse the preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    // tmux sets a pane's PATH itself, so it is given through env.
    ASSERT_TRUE(t_.Start({"env", "PATH=" + searchPath, LUMO_BINARY},
                         {{"TZ", "UTC"},
                          {"COLORTERM", "truecolor"},
                          {"LD_PRELOAD", kFakeTimeLib},
                          {"FAKETIME", "@" + start},
                          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                          {"ASAN_OPTIONS", asanOptions}},
                         120, 50));
    lumo_ = t_.PanePid();  // env has become lumo
    ASSERT_TRUE(t_.WaitFor("Monday, 01 June 2026", 20s)) << "the faked date is not on screen\n"
                                                         << t_.Capture();
  }

  std::vector<Call> HookCalls() const {
    std::vector<Call> calls;
    std::istringstream in(ReadFile(logs_ + "/hook.log"));
    for (std::string count; std::getline(in, count, '\0');) {
      Call call;
      for (int i = std::atoi(count.c_str()); i > 0; --i) {
        std::string arg;
        if (!std::getline(in, arg, '\0')) break;
        call.push_back(arg);
      }
      calls.push_back(call);
    }
    return calls;
  }

  bool WaitForHookCalls(size_t n) const {
    return PollFor([&] { return HookCalls().size() >= n; });
  }

  // Each start of the audio program: its pid and its arguments.
  std::vector<std::pair<pid_t, std::string>> Plays() const {
    std::vector<std::pair<pid_t, std::string>> plays;
    std::istringstream in(ReadFile(logs_ + "/paplay.log"));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      plays.emplace_back(std::atoi(line.substr(0, tab).c_str()), line.substr(tab + 1));
    }
    return plays;
  }

  // The audio processes that are still lumo's children, running or not yet reaped.
  // (By parent pid: the player starts them from threads other than the main one.)
  std::vector<std::string> AudioLeft() const {
    std::vector<std::string> left;
    for (const auto& [pid, args] : Plays()) {
      if (ParentOf(pid) == lumo_) left.push_back(args);
    }
    return left;
  }

  std::vector<std::string> PactlCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(logs_ + "/pactl.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  // Whether the big clock (the rows of block characters) is drawn with `sgr`.
  bool ClockDrawnWith(const char* sgr) const {
    std::istringstream in(t_.CaptureEscapes());
    bool any = false;
    for (std::string line; std::getline(in, line);) {
      if (!Has(line, "█")) continue;
      if (!Has(line, sgr)) return false;
      any = true;
    }
    return any;
  }

  void QuitLumo() {
    t_.SendText("q");
    EXPECT_EQ(t_.WaitExit(), 0) << t_.Capture();
  }

  Tmux t_;
  std::string bin_, logs_;
  pid_t lumo_ = -1;
};

TEST_F(FiringTest, FiresSnoozesFiresAgainAndDismisses) {
  const std::string sound = MakeSound("ring.oga");
  Sql(t_,
      "INSERT INTO alarms (name, time, trigger, sound_path) "
      "VALUES ('Wake up; now', '07:00', 'once', 'default');"
      "INSERT INTO settings (key, value) VALUES ('snooze_minutes', '1'), "
      "('default_sound', '" +
          sound +
          "'), ('callback_script', 'lumo-test-hook'), ('crescendo_enabled', 'true'), "
          "('crescendo_start_pct', '50'), ('crescendo_end_pct', '100'), "
          "('crescendo_duration_s', '2')");
  ASSERT_NO_FATAL_FAILURE(StartLumo("2026-06-01 06:59:55"));

  // It fires: the firing block, the alarm's default sound from the settings, the
  // volume rising 50, 75, 100 and 100 again, and "start" for the script.
  ASSERT_TRUE(t_.WaitFor("ALARM: Wake up; now", 30s)) << t_.Capture();
  EXPECT_TRUE(Has(t_.Capture(), kHint)) << t_.Capture();
  ASSERT_TRUE(PollFor([&] { return !Plays().empty(); })) << "the audio program never ran";
  EXPECT_EQ(Plays().front().second, sound);
  EXPECT_TRUE(PollFor([&] { return AudioLeft() == std::vector<std::string>{sound}; }));
  // Only the volume commands: the sink is read before the rise, too.
  auto volumeCalls = [&] {
    std::vector<std::string> sets;
    for (const auto& call : PactlCalls()) {
      if (call.starts_with("set-sink-volume")) sets.push_back(call);
    }
    return sets;
  };
  ASSERT_TRUE(PollFor([&] { return volumeCalls().size() >= 4; })) << PactlCalls().size();
  std::vector<std::string> rise = volumeCalls();
  rise.resize(4);
  EXPECT_EQ(rise,
            (std::vector<std::string>{
                "set-sink-volume @DEFAULT_SINK@ 50%", "set-sink-volume @DEFAULT_SINK@ 75%",
                "set-sink-volume @DEFAULT_SINK@ 100%", "set-sink-volume @DEFAULT_SINK@ 100%"}));
  ASSERT_TRUE(WaitForHookCalls(1));
  EXPECT_EQ(HookCalls()[0], (Call{"start", "Wake up; now"}));

  // The clock blinks between the alarm colour and its own.
  EXPECT_TRUE(PollFor([&] { return ClockDrawnWith(kAlarmSgr); })) << t_.CaptureEscapes();
  EXPECT_TRUE(PollFor([&] { return ClockDrawnWith(kClockSgr); })) << t_.CaptureEscapes();

  // The one-shot alarm was recorded at the faked time and switched off.
  EXPECT_EQ(Sql(t_,
                "SELECT enabled, substr(last_triggered, 1, 16), "
                "(SELECT count(*) FROM alarm_history) FROM alarms"),
            "0|2026-06-01 07:00|1");

  // Snooze: the player has stopped by the time the screen says so.
  t_.SendText("s");
  ASSERT_TRUE(t_.WaitFor("Snoozed 'Wake up; now' for 1 minutes")) << t_.Capture();
  std::string screen = t_.Capture();
  // Snoozed within 07:00, so it fires again at 07:01 and some seconds.
  EXPECT_TRUE(Has(screen, "[Snoozing Wake up; now until 07:01:")) << screen;
  EXPECT_FALSE(Has(screen, "ALARM:")) << screen;
  EXPECT_EQ(AudioLeft(), std::vector<std::string>{});
  ASSERT_TRUE(WaitForHookCalls(2));

  // A minute later it fires again, counted, with its sound back.
  const size_t playsBefore = Plays().size();
  ASSERT_TRUE(t_.WaitFor("(snoozed 1 time(s))", 100s)) << t_.Capture();
  screen = t_.Capture();
  EXPECT_TRUE(Has(screen, "ALARM: Wake up; now")) << screen;
  EXPECT_FALSE(Has(screen, "[Snoozing")) << screen;
  EXPECT_TRUE(PollFor([&] { return Plays().size() > playsBefore; }));
  ASSERT_TRUE(WaitForHookCalls(3));

  t_.SendKeys({"Enter"});
  ASSERT_TRUE(t_.WaitFor("Alarm 'Wake up; now' dismissed")) << t_.Capture();
  screen = t_.Capture();
  EXPECT_FALSE(Has(screen, "ALARM:") || Has(screen, "(snoozed")) << screen;
  EXPECT_EQ(AudioLeft(), std::vector<std::string>{});

  ASSERT_TRUE(WaitForHookCalls(4));
  EXPECT_EQ(HookCalls(), (std::vector<Call>{{"start", "Wake up; now"},
                                            {"snooze", "Wake up; now"},
                                            {"start", "Wake up; now"},
                                            {"dismiss", "Wake up; now"}}));
  // The re-fire came from the interface alone: nothing more was recorded.
  EXPECT_EQ(Sql(t_, "SELECT count(*) FROM alarm_history"), "1");
  QuitLumo();
}

TEST_F(FiringTest, SecondAlarmOfTheSameMinuteReplacesTheFirst) {
  const std::string alpha = MakeSound("alpha.oga"), beta = MakeSound("beta.oga");
  Sql(t_,
      "INSERT INTO alarms (name, time, trigger, sound_path) VALUES "
      "('Alpha', '07:00', 'once', '" +
          alpha + "'), ('Beta', '07:00', 'once', '" + beta +
          "');"
          "INSERT INTO settings (key, value) VALUES ('callback_script', 'lumo-test-hook')");
  ASSERT_NO_FATAL_FAILURE(StartLumo("2026-06-01 06:59:56"));

  // Both fire in list order; Beta takes over the screen and the player.
  ASSERT_TRUE(t_.WaitFor("ALARM: Beta", 30s)) << t_.Capture();
  EXPECT_FALSE(Has(t_.Capture(), "ALARM: Alpha"));
  ASSERT_TRUE(PollFor([&] { return AudioLeft() == std::vector<std::string>{beta}; }))
      << "still playing: " << testing::PrintToString(AudioLeft());
  // The two scripts run side by side, so their lines may land in either order.
  ASSERT_TRUE(WaitForHookCalls(2));
  auto starts = HookCalls();
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<Call>{{"start", "Alpha"}, {"start", "Beta"}}));

  // "d" dismisses Beta; Alpha, replaced, gets no event of its own.
  t_.SendText("d");
  ASSERT_TRUE(t_.WaitFor("Alarm 'Beta' dismissed")) << t_.Capture();
  EXPECT_EQ(AudioLeft(), std::vector<std::string>{});
  ASSERT_TRUE(WaitForHookCalls(3));
  EXPECT_EQ(HookCalls().back(), (Call{"dismiss", "Beta"}));
  EXPECT_EQ(Sql(t_, "SELECT name, enabled, last_triggered IS NOT NULL FROM alarms ORDER BY name"),
            "Alpha|0|1\nBeta|0|1");
  QuitLumo();
}

TEST_F(FiringTest, WithoutASoundToPlayTheTerminalBellRings) {
  // A custom sound that does not exist leads to the bell, whatever is installed.
  Sql(t_,
      "INSERT INTO alarms (name, time, trigger, sound_path) "
      "VALUES ('Tea', '07:00', 'once', '" +
          t_.Home() +
          "/missing.oga');"
          "INSERT INTO settings (key, value) VALUES ('callback_script', 'lumo-test-hook')");
  ASSERT_NO_FATAL_FAILURE(StartLumo("2026-06-01 06:59:56", /*withPlayer=*/false));

  // No bell before the alarm (read between two screens that show no firing).
  const std::string before = t_.Capture();
  const std::string bellBefore = t_.PaneVar("#{window_bell_flag}");
  if (!Has(t_.Capture(), "ALARM:")) {
    EXPECT_EQ(bellBefore, "0") << before;
  }

  ASSERT_TRUE(t_.WaitFor("ALARM: Tea", 30s)) << t_.Capture();
  EXPECT_TRUE(PollFor([&] { return t_.PaneVar("#{window_bell_flag}") == "1"; }));
  t_.SendKeys({"Space"});
  ASSERT_TRUE(t_.WaitFor("Alarm 'Tea' dismissed")) << t_.Capture();
  ASSERT_TRUE(WaitForHookCalls(2));
  EXPECT_EQ(HookCalls(), (std::vector<Call>{{"start", "Tea"}, {"dismiss", "Tea"}}));
  QuitLumo();
}

}  // namespace
