// lumo heard through a real sound server: a private PulseAudio with a null sink,
// the real paplay and pactl, and the sink's monitor recorded with parec. Also,
// with fake programs, that no sound outlives lumo, whichever way it ends.
//
// The wall clock is faked with libfaketime so that an alarm is due seconds after
// the start; the monotonic clock stays real.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/pulse_server.hpp"
#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Tmux;
using lumo_e2e::Has;
using lumo_e2e::kFakeTimeLib;
using lumo_e2e::PollFor;
using lumo_e2e::PulseServer;
using lumo_e2e::ReadFile;
using lumo_e2e::Recording;
using lumo_e2e::Sql;
using lumo_e2e::WriteScript;

// A 440 Hz tone at half scale has an RMS near 11600; silence is 0.
constexpr double kSoundFloor = 1000;
constexpr size_t kWindow = Recording::kRate / 4;  // 250 ms

class LumoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFakeTimeLib)) << "libfaketime is missing; scripts/deps installs it";
    ASSERT_NO_FATAL_FAILURE(lumo_e2e::CreateDatabase(t_));
    bin_ = t_.Home() + "/bin";
    fs::create_directories(bin_);
  }

  // lumo at the faked time 06:59:56 UTC, with `path` as its search path.
  void StartLumo(const std::string& path, std::map<std::string, std::string> env = {}) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    env["TZ"] = "UTC";
    env["LD_PRELOAD"] = kFakeTimeLib;
    env["FAKETIME"] = "@2026-06-01 06:59:56";
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    // Under a shell that shows the exit status afterwards (more reliable than
    // tmux's record of a dead pane).
    ASSERT_TRUE(t_.Start(
        {"sh", "-c", "\"$@\"; echo EXIT=$?; sleep 60", "sh", "env", "PATH=" + path, LUMO_BINARY},
        env, 120, 50));
    lumo_ = lumo_e2e::LumoPid(t_);  // env has become lumo
    ASSERT_TRUE(t_.WaitFor("Monday, 01 June 2026", 20s)) << t_.Capture();
  }

  // Waits until lumo has ended with `status`.
  void ExpectExit(int status) {
    EXPECT_TRUE(t_.WaitFor("EXIT=" + std::to_string(status), 20s)) << t_.Capture();
  }

  std::string SystemPath() const {
    const char* p = std::getenv("PATH");
    return p && *p ? p : "/usr/bin:/bin";
  }

  Tmux t_;
  std::string bin_;
  pid_t lumo_ = -1;
};

class SoundServerTest : public LumoTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LumoTest::SetUp());
    server_ = std::make_unique<PulseServer>(t_.Home() + "/pulse");
    if (!server_->Ready()) GTEST_SKIP() << "no sound server: " << server_->Why();
    // A second of 440 Hz, made by sox, as the alarm's sound.
    sound_ = t_.Home() + "/tone.wav";
    ASSERT_EQ(e2e::RunCommand({"sox", "-n", "-r", "44100", "-c", "2", sound_, "synth", "1", "sine",
                               "440", "vol", "0.5"})
                  .status,
              0);
  }

  // The client side of the server's environment, for lumo's pane.
  std::map<std::string, std::string> ClientEnv() const {
    auto env = server_->Env();
    env.erase("HOME");
    env.erase("XDG_CONFIG_HOME");
    return env;
  }

  void AddAlarm(const std::string& crescendo) {
    Sql(t_,
        "INSERT INTO alarms (name, time, trigger, sound_path) VALUES ('Wake', '07:00', 'once', '" +
            sound_ + "');" + crescendo);
  }

  std::unique_ptr<PulseServer> server_;
  std::string sound_;
};

TEST_F(SoundServerTest, TheAlarmIsHeardRisesAndFallsSilentWithTheVolumeBack) {
  ASSERT_EQ(server_->Pactl({"set-sink-volume", "@DEFAULT_SINK@", "65%"}).status, 0);
  AddAlarm(
      "INSERT INTO settings (key, value) VALUES ('crescendo_enabled', 'true'), "
      "('crescendo_start_pct', '20'), ('crescendo_end_pct', '80'), ('crescendo_duration_s', '6')");
  Recording rec(*server_, t_.Home() + "/monitor.raw");
  ASSERT_NO_FATAL_FAILURE(StartLumo(SystemPath(), ClientEnv()));
  ASSERT_TRUE(t_.WaitFor("ALARM: Wake", 30s)) << t_.Capture();

  // Heard: the monitor carries the tone. Meanwhile the volume rises step by
  // step from 20 % to 80 %.
  std::vector<int> seen;
  bool heard = false;
  ASSERT_TRUE(PollFor(
      [&] {
        heard = heard || rec.LatestRms(kWindow) > kSoundFloor;
        const int v = server_->VolumePct();
        // Until the rise begins the sink is still at its own 65 %.
        const bool before = seen.empty() && v == 65;
        if (v >= 0 && !before && (seen.empty() || seen.back() != v)) seen.push_back(v);
        return heard && v == 80;
      },
      20s))
      << "heard: " << heard << ", volumes " << testing::PrintToString(seen);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
  EXPECT_GE(std::set<int>(seen.begin(), seen.end()).size(), 4u) << testing::PrintToString(seen);
  EXPECT_LE(seen.front(), 40) << testing::PrintToString(seen);

  t_.SendKeys({"Enter"});
  ASSERT_TRUE(t_.WaitFor("Alarm 'Wake' dismissed")) << t_.Capture();
  // Silent within a second: the half second that ends one second after the
  // dismiss holds no sound (longer than the gap between two plays, so a player
  // still looping could not hide in it).
  const size_t at = rec.Samples();
  ASSERT_TRUE(PollFor([&] { return rec.Samples() >= at + Recording::kRate; }, 10s));
  EXPECT_LT(rec.Rms(at + Recording::kRate / 2, at + Recording::kRate), kSoundFloor);
  EXPECT_TRUE(PollFor([&] { return server_->VolumePct() == 65; }, 10s))
      << "volume left at " << server_->VolumePct() << "%";
  t_.SendText("q");
  ExpectExit(0);
}

TEST_F(SoundServerTest, AMutedSinkIsUnmutedWhileFiringAndMutedAgainAfter) {
  ASSERT_EQ(server_->Pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"}).status, 0);
  ASSERT_EQ(server_->Mute(), "Mute: yes\n");
  AddAlarm(
      "INSERT INTO settings (key, value) VALUES ('crescendo_enabled', 'true'), "
      "('crescendo_start_pct', '50'), ('crescendo_end_pct', '60'), ('crescendo_duration_s', '2'), "
      "('default_sound', '" +
      sound_ + "')");
  ASSERT_NO_FATAL_FAILURE(StartLumo(SystemPath(), ClientEnv()));
  // Before the alarm, the start-up check names the muted output.
  EXPECT_TRUE(t_.WaitFor("Warning: the audio output is muted", 20s)) << t_.Capture();
  ASSERT_TRUE(t_.WaitFor("ALARM: Wake", 30s)) << t_.Capture();
  EXPECT_TRUE(PollFor([&] { return server_->Mute() == "Mute: no\n"; }, 10s));
  t_.SendText("s");
  ASSERT_TRUE(t_.WaitFor("Snoozed 'Wake'")) << t_.Capture();
  EXPECT_TRUE(PollFor([&] { return server_->Mute() == "Mute: yes\n"; }, 10s));
  t_.SendText("q");
  ExpectExit(0);
}

// Fakes: an audio program that plays until killed, and a pactl whose sink stands at
// 60 % (raw 39321) and unmuted. Both log their pid and arguments.
class WayOutTest : public LumoTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LumoTest::SetUp());
    logs_ = t_.Home() + "/logs";
    fs::create_directories(logs_);
    WriteScript(bin_ + "/paplay", "echo \"$$ $*\" >> '" + logs_ + "/paplay.log'\nexec sleep 60\n");
    WriteScript(bin_ + "/pactl",
                "echo \"$$ $*\" >> '" + logs_ +
                    "/pactl.log'\n"
                    "case \"$1\" in\n"
                    "get-sink-volume) echo 'Volume: front-left: 39321 /  60% / -13.31 dB' ;;\n"
                    "get-sink-mute) echo 'Mute: no' ;;\n"
                    "esac\n");
    const std::string sound = t_.Home() + "/ring.oga";
    std::ofstream(sound) << "not really sound";
    Sql(t_,
        "INSERT INTO alarms (name, time, trigger, sound_path) VALUES ('Wake', '07:00', 'once', '" +
            sound +
            "');"
            "INSERT INTO settings (key, value) VALUES ('crescendo_enabled', 'true'), "
            "('crescendo_start_pct', '20'), ('crescendo_end_pct', '80'), "
            "('crescendo_duration_s', '60')");
  }

  std::vector<std::pair<pid_t, std::string>> Calls(const std::string& log) const {
    std::vector<std::pair<pid_t, std::string>> calls;
    std::istringstream in(ReadFile(logs_ + "/" + log));
    for (std::string line; std::getline(in, line);) {
      const size_t sp = line.find(' ');
      calls.emplace_back(std::atoi(line.c_str()),
                         sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return calls;
  }

  static bool Gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  std::string logs_;
};

TEST_F(WayOutTest, TheDesktopNotificationSnoozesAndAMissingSoundIsNamed) {
  // A notification that the user answers with "Snooze" after a moment.
  WriteScript(bin_ + "/notify-send",
              "echo \"$$ $*\" >> '" + logs_ + "/notify.log'\nsleep 1\necho snooze\n");
  ASSERT_NO_FATAL_FAILURE(StartLumo(bin_ + ":" + SystemPath(), {{"DISPLAY", ":99"}}));
  ASSERT_TRUE(t_.WaitFor("ALARM: Wake", 30s)) << t_.Capture();
  ASSERT_TRUE(t_.WaitFor("Snoozed 'Wake' for", 20s)) << t_.Capture();
  const auto calls = Calls("notify.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second,
            "--app-name=lumo --urgency=critical --action=snooze=Snooze --action=dismiss=Dismiss "
            "ALARM: Wake ");
  for (const auto& [pid, args] : Calls("paplay.log"))
    EXPECT_TRUE(PollFor([&] { return Gone(pid); }));

  // An alarm saved with a sound file that is not there is named at once.
  t_.SendText("a");
  ASSERT_TRUE(t_.WaitFor("Tab: next field")) << t_.Capture();
  t_.SendText("Tea");
  t_.SendKeys({"Tab", "Tab"});
  t_.SendText("08:15");
  t_.SendKeys({"Tab", "Tab", "C-u"});
  t_.SendText(t_.Home() + "/typo.oga");
  t_.SendKeys({"Enter"});
  // At the end of the status text, after the next ring.
  EXPECT_TRUE(t_.WaitFor([](const std::string& screen) {
    const std::string line = lumo_e2e::LineWith(screen, "Alarm created; next ring ");
    return line.find("; sound file not found, the bell will ring") != std::string::npos;
  })) << t_.Capture();
  t_.SendText("q");
  ExpectExit(0);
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

class WayOutCase : public WayOutTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(WayOutCase, NoSoundOutlivesLumoAndTheVolumeIsGivenBack) {
  const WayOut& c = GetParam();
  // A notification nobody answers.
  WriteScript(bin_ + "/notify-send",
              "echo \"$$ $*\" >> '" + logs_ + "/notify.log'\nexec sleep 60\n");
  ASSERT_NO_FATAL_FAILURE(StartLumo(bin_ + ":" + SystemPath(), {{"DISPLAY", ":99"}}));
  ASSERT_TRUE(t_.WaitFor("ALARM: Wake", 30s)) << t_.Capture();
  ASSERT_TRUE(PollFor([&] { return !Calls("paplay.log").empty(); }));
  // Mid-rise: the start level and at least one step.
  ASSERT_TRUE(PollFor([&] {
    int sets = 0;
    for (const auto& [pid, args] : Calls("pactl.log")) sets += args.starts_with("set-sink-volume");
    return sets >= 2;
  }));
  if (c.snoozeFirst) {
    t_.SendText("s");
    ASSERT_TRUE(t_.WaitFor("Snoozed 'Wake'")) << t_.Capture();
  }
  c.leave(t_, lumo_);
  ExpectExit(c.status);
  for (const auto& [pid, args] : Calls("paplay.log")) EXPECT_TRUE(Gone(pid)) << "paplay " << args;
  for (const auto& [pid, args] : Calls("pactl.log")) EXPECT_TRUE(Gone(pid)) << "pactl " << args;
  ASSERT_EQ(Calls("notify.log").size(), 1u);
  // Ended at the way out; reaped by lumo or, once lumo is gone, by init.
  for (const auto& [pid, args] : Calls("notify.log")) {
    EXPECT_TRUE(PollFor([&] { return Gone(pid); })) << "notify-send " << args;
  }
  const auto calls = Calls("pactl.log");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().second, "set-sink-volume @DEFAULT_SINK@ 39321");
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, WayOutCase,
    ::testing::Values(
        WayOut{"ctrl_c", [](Tmux& tmux, pid_t) { tmux.SendKeys({"C-c"}); }, 0, false},
        WayOut{"SIGTERM", [](Tmux&, pid_t p) { ::kill(p, SIGTERM); }, 128 + SIGTERM, false},
        WayOut{"SIGHUP", [](Tmux&, pid_t p) { ::kill(p, SIGHUP); }, 128 + SIGHUP, false},
        WayOut{"SIGINT", [](Tmux&, pid_t p) { ::kill(p, SIGINT); }, 128 + SIGINT, false},
        WayOut{"q_after_snooze", [](Tmux& tmux, pid_t) { tmux.SendText("q"); }, 0, true}),
    [](const ::testing::TestParamInfo<WayOut>& way) { return std::string(way.param.name); });

}  // namespace
