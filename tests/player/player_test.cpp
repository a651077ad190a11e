/*
 * Runs the player against real child processes: small sh scripts stand in for the audio programs
 * and for pactl, and the tests judge the result from the scripts' logs, the fake sink's state
 * files and /proc. The fixture holds the fake PATH, an empty sound file and a bell counter that
 * the player's callback raises. A test installs its fakes, starts a playback, polls until a log
 * line, bell count or sink state shows that the wanted point is reached, and then ends it. Stop
 * ends the sound without waiting for pactl, while Finish also waits until the volume work is done,
 * so sink state is checked after Finish.
 */
#include "player/player.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "player/fake_bin.hpp"
#include "player/fake_pactl.hpp"
#include "player/volume.hpp"

namespace {

namespace fs = std::filesystem;
using lumo_test::Eventually;
using lumo_test::FakeBin;
using lumo_test::ProcessGone;
using namespace std::chrono_literals;
using player::CrescendoConfig;
using player::Player;

// The exec matters: the script logs its own pid and sleep then takes over that pid, so a check on
// the logged pid is a check on the playing program itself.
constexpr const char* kPlays = "exec sleep 1000";  // a sound that plays until killed

// A test's player is a local of the test body, so it is gone before the fixture's directory, PATH
// and bell counter are. The bell callback holds a pointer to the fixture and needs that order.
class PlayerTest : public ::testing::Test {
 protected:
  PlayerTest() {
    sound_ = bin_.dir() / "sound.wav";
    // An empty file will do: the fake programs log its path and do not open it.
    lumo_test::WriteFile(sound_, "");
  }

  // Short periods let the loops go round many times within a poll. Tests that need a long gap or
  // another command limit take a copy and change that one field.
  Player::Timings Fast() const {
    Player::Timings t;
    t.CrescendoStep = 10ms;
    t.BellPeriod = 10ms;
    t.Gap = 20ms;
    t.VolumeCommandLimit = 5s;  // only a bound: a busy machine may start the fake slowly
    return t;
  }

  // With no sound files given, "default" resolves to nothing and the player falls back to the
  // bell.
  std::unique_ptr<Player> Make(Player::Timings timings, std::vector<std::string> soundFiles = {}) {
    return std::make_unique<Player>([this] { ++bells_; }, timings, std::move(soundFiles));
  }

  // True for an empty list, so a test has to wait for a logged pid first or the check proves
  // nothing.
  bool AllGone(const std::vector<pid_t>& pids) const {
    for (pid_t p : pids) {
      if (!ProcessGone(p)) return false;
    }
    return true;
  }

  FakeBin bin_;
  fs::path sound_;
  // Atomic because the bell rings from the running loop while the test thread polls the count.
  std::atomic<int> bells_{0};
};

TEST_F(PlayerTest, FindPlayerTakesTheFirstProgramInOrder) {
  struct Case {
    // A set, so the order of installing carries no meaning: what wins must come from findPlayer's
    // own order.
    std::set<std::string> installed;
    std::vector<std::string> argv;  // for the file "/s/a.ogg"
  };
  // paplay wins over everything else, and both aplay and mpv win over ffplay. An empty argv stands
  // for "no program found".
  const std::vector<Case> cases = {
      {{"paplay", "aplay", "mpv", "ffplay"}, {"paplay", "/s/a.ogg"}},
      {{"paplay", "mpv"}, {"paplay", "/s/a.ogg"}},
      {{"aplay", "ffplay"}, {"aplay", "/s/a.ogg"}},
      {{"mpv", "ffplay"}, {"mpv", "--no-video", "--no-terminal", "/s/a.ogg"}},
      {{"ffplay"}, {"ffplay", "-nodisp", "-autoexit", "/s/a.ogg"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Hides the fixture's directory on PATH for this one case. Its destructor puts the old PATH
    // back, so a program of one case cannot be found by the next.
    FakeBin bin;
    // The body stays empty because the scripts are looked up here and not run.
    for (const auto& name : c.installed) bin.Add(name, "");
    auto found = player::findPlayer();
    if (c.argv.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.argv[0];
    EXPECT_EQ(found->Argv("/s/a.ogg"), c.argv);
  }
  // A path that would read as an option is passed as a relative file.
  EXPECT_EQ((player::AudioProgram{"mpv", {"--no-video", "--no-terminal"}}.Argv("--script=x.lua")),
            (std::vector<std::string>{"mpv", "--no-video", "--no-terminal", "./--script=x.lua"}));
}

TEST_F(PlayerTest, ResolveSound) {
  const std::string missing = (bin_.dir() / "missing.ogg").string();
  const std::string second = (bin_.dir() / "second.ogg").string();
  const std::string dangling = (bin_.dir() / "dangling.ogg").string();
  lumo_test::WriteFile(second, "");
  // The link itself exists but its target does not, so a check that does not follow links would
  // wrongly accept it.
  fs::create_symlink(missing, dangling);
  // The first entry does not exist and the other two do, so "default" must skip one and then stop
  // at second.ogg, not go on to sound.wav.
  const std::vector<std::string> builtins = {missing, second, sound_.string()};
  struct Case {
    std::string path;
    std::vector<std::string> builtins;
    std::optional<std::string> want;
  };
  // In the last case the text goes on after a NUL byte. A C call would read it as the existing
  // sound.wav, so the path has to be refused as a whole.
  const std::vector<Case> cases = {
      {"default", builtins, second},
      {"", builtins, second},
      {"default", {missing, dangling}, std::nullopt},
      {sound_.string(), builtins, sound_.string()},
      {missing, builtins, std::nullopt},  // no fall-back to the built-in files
      {dangling, builtins, std::nullopt},
      {bin_.dir().string(), {}, std::nullopt},  // a directory cannot be played
      {"default", {bin_.dir().string(), second}, second},
      {sound_.string() + std::string(1, '\0') + "x", builtins, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(player::resolveSound(c.path, c.builtins), c.want) << c.path;
}

TEST_F(PlayerTest, PlaysWithTheChosenProgramAndArguments) {
  bin_.AddLogging("ffplay", kPlays);
  // A relative path that begins with "-" arrives as "./-...".
  const fs::path oldCwd = fs::current_path();
  // The working directory belongs to the whole process and is put back right after the call. The
  // relative file therefore has to be found while PlayLoopWithCrescendo runs; a later lookup would
  // miss it and ring the bell.
  fs::current_path(bin_.dir());
  lumo_test::WriteFile("-loud.wav", "");
  auto p = Make(Fast());
  p->PlayLoopWithCrescendo("-loud.wav", {});
  fs::current_path(oldCwd);
  ASSERT_TRUE(Eventually([&] { return bin_.LogLines().size() == 1; }));
  const pid_t pid = bin_.LoggedPids()[0];
  EXPECT_EQ(bin_.LogLines()[0],
            "ffplay " + std::to_string(pid) + " [-nodisp] [-autoexit] [./-loud.wav]");
  p->Stop();
  // Checked without polling: Stop has to kill and reap the process before it returns.
  EXPECT_TRUE(ProcessGone(pid)) << "the audio process was not killed and reaped";
  EXPECT_EQ(bells_, 0);
}

TEST_F(PlayerTest, ProgramThatEndsIsStartedAgainAfterTheGap) {
  // A failing exit is treated like a normal end. mpv is installed as well, to show that the player
  // stays with paplay and does not move on to the next program.
  bin_.AddLogging("paplay", "exit 1");
  bin_.AddLogging("mpv", kPlays);
  auto p = Make(Fast());
  p->PlayLoopWithCrescendo(sound_.string(), {});
  // Four starts mean that at least three gaps of 20 ms have passed.
  EXPECT_TRUE(Eventually([&] { return bin_.LogLines().size() >= 4; }));
  p->Stop();
  // Read after Stop and compared with a second reading below, so a start that slips in between
  // shows up as a larger count.
  const auto pids = bin_.LoggedPids();
  EXPECT_TRUE(AllGone(pids));
  for (const std::string& line : bin_.LogLines()) EXPECT_TRUE(line.starts_with("paplay ")) << line;
  EXPECT_EQ(bin_.LoggedPids().size(), pids.size()) << "a program started after Stop returned";
  // Each start looks in /proc for the pids logged before it, so an empty list means that every
  // earlier run had been reaped by then.
  EXPECT_TRUE(bin_.Overlaps().empty());
}

TEST_F(PlayerTest, StopDuringTheGapStartsNothingMore) {
  bin_.AddLogging("paplay", "exit 0");
  auto t = Fast();
  // Far longer than the 30 s allowed below. Even if the polling before it used up its 15 s, a Stop
  // that slept through the rest of the gap would still exceed the bound.
  t.Gap = 60s;
  auto p = Make(t);
  p->PlayLoopWithCrescendo(sound_.string(), {});
  ASSERT_TRUE(Eventually([&] { return bin_.LoggedPids().size() == 1; }));
  // Reaped means the loop has moved on to the gap.
  ASSERT_TRUE(Eventually([&] { return ProcessGone(bin_.LoggedPids()[0]); }));
  const auto before = std::chrono::steady_clock::now();
  p->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "Stop waited out the gap";
  EXPECT_EQ(bin_.LoggedPids().size(), 1u);
}

TEST_F(PlayerTest, ReplacingAPlaybackNeverLeavesTwoPlaying) {
  bin_.AddLogging("paplay", kPlays);
  auto p = Make(Fast());
  const fs::path other = bin_.dir() / "other.wav";
  lumo_test::WriteFile(other, "");
  // Odd rounds play sound.wav and even rounds other.wav, so round 5 leaves sound.wav as the last
  // logged argument, which is checked at the end.
  for (size_t i = 1; i <= 5; ++i) {
    p->PlayLoopWithCrescendo((i % 2 ? sound_ : other).string(), {});
    // The sound plays until killed, so each round adds one log line and the count equals the round
    // number.
    ASSERT_TRUE(Eventually([&] { return bin_.LoggedPids().size() == i; }));
    // The last pid is the one now playing and is left out. In round 1 that leaves an empty range,
    // which passes.
    const auto pids = bin_.LoggedPids();
    // Every earlier process was killed and reaped before this one started.
    EXPECT_TRUE(AllGone(std::vector<pid_t>(pids.begin(), pids.end() - 1)));
  }
  p->Stop();
  EXPECT_TRUE(AllGone(bin_.LoggedPids()));
  EXPECT_TRUE(bin_.Overlaps().empty());
  EXPECT_NE(bin_.LogLines().back().find("[" + sound_.string() + "]"), std::string::npos);
}

TEST_F(PlayerTest, MissingSoundRingsTheBellLoop) {
  bin_.AddLogging("paplay", kPlays);
  struct Case {
    std::string path;
    std::vector<std::string> builtins;
  };
  const std::vector<Case> cases = {
      {(bin_.dir() / "nope.wav").string(), {sound_.string()}},  // even with built-in files
      {"default", {(bin_.dir() / "nope.wav").string()}},
  };
  for (const Case& c : cases) {
    // Can be reset without a race: the player of the case before was destroyed at the end of its
    // round.
    bells_ = 0;
    auto p = Make(Fast(), c.builtins);
    p->PlayLoopWithCrescendo(c.path, {});
    EXPECT_TRUE(Eventually([&] { return bells_ >= 3; })) << c.path;
    p->Stop();
    const int rung = bells_;
    // paplay is installed here, so an empty log shows that it was not started for a file that does
    // not exist.
    EXPECT_TRUE(bin_.LogLines().empty());
    p->Stop();
    EXPECT_EQ(bells_, rung) << "the bell rang after Stop";
  }
}

TEST_F(PlayerTest, FileWithoutProgramRingsTheBellLoop) {
  // A sound file is no use without a program to play it: the bell keeps ringing.
  auto p = Make(Fast());
  p->PlayLoopWithCrescendo(sound_.string(), {});
  EXPECT_TRUE(Eventually([&] { return bells_ >= 3; }));
  p->Stop();
  const int rung = bells_;
  std::this_thread::sleep_for(50ms);  // several periods: a loop still running would ring
  EXPECT_EQ(bells_, rung);
}

TEST_F(PlayerTest, ProgramThatCannotStartMeansSilence) {
  // The order of these two writes matters. Add makes the file executable, and rewriting it keeps
  // that mode, so the program is found on PATH but cannot be run because its interpreter does not
  // exist.
  bin_.Add("paplay", "");
  lumo_test::WriteFile(bin_.bin() / "paplay", "#!/nonexistent/sh\n");
  auto p = Make(Fast());
  p->PlayLoopWithCrescendo(sound_.string(), {});
  p->Stop();
  // The bell is for a missing file or a missing program. A program that was found but fails to
  // start does not bring it in.
  EXPECT_EQ(bells_, 0);
}

TEST_F(PlayerTest, StopWhenIdleAndTwice) {
  auto p = Make(Fast());
  // Nothing has been played yet, so both calls must return at once and leave the player able to
  // start later.
  p->Stop();
  p->Stop();
  bin_.AddLogging("paplay", kPlays);
  p->PlayLoopWithCrescendo(sound_.string(), {});
  ASSERT_TRUE(Eventually([&] { return bin_.LoggedPids().size() == 1; }));
  p->Stop();
  p->Stop();
  EXPECT_TRUE(AllGone(bin_.LoggedPids()));
  p.reset();  // the destructor stops too
}

TEST_F(PlayerTest, DestructorStopsPlayback) {
  bin_.AddLogging("paplay", kPlays);
  {
    // The player lives in this inner block, and the check after it does not poll: the destructor
    // itself has to kill and reap.
    auto p = Make(Fast());
    p->PlayLoopWithCrescendo(sound_.string(), {});
    ASSERT_TRUE(Eventually([&] { return bin_.LoggedPids().size() == 1; }));
  }
  EXPECT_TRUE(AllGone(bin_.LoggedPids()));
}

TEST_F(PlayerTest, CrescendoRunsOnlyWhenWantedAndPossible) {
  bin_.AddLogging("paplay", kPlays);
  struct Case {
    const char* name;
    CrescendoConfig config;
    bool pactl;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"enabled", {true, 20, 80, 60}, true, true},
      {"disabled", {false, 20, 80, 60}, true, false},
      {"no duration", {true, 20, 80, 0}, true, false},
      {"negative duration", {true, 20, 80, -3}, true, false},
      {"no pactl", {true, 20, 80, 60}, false, false},
  };
  for (const Case& c : cases) {
    // The cases share one directory, so the log and the script of the case before must go.
    // Removing a file that is not there is no error, which covers the first round.
    std::filesystem::remove(bin_.Log("pactl.log"));
    std::filesystem::remove(bin_.bin() / "pactl");
    // This pactl logs its calls but prints nothing, so no sink name can be read from it and the
    // command looked for below names @DEFAULT_SINK@.
    if (c.pactl) bin_.AddLogging("pactl", "", "pactl.log");
    auto p = Make(Fast());
    p->PlayLoopWithCrescendo(sound_.string(), c.config);
    if (c.runs) {
      ASSERT_TRUE(Eventually([&] {
        for (const auto& line : bin_.LogLines("pactl.log")) {
          // The log puts brackets around each argument, so "[20%]" matches that whole argument and
          // not, say, 120%.
          if (line.find("[set-sink-volume] [@DEFAULT_SINK@] [20%]") != std::string::npos) {
            return true;
          }
        }
        return false;
      })) << c.name;
    }
    // Finish and not Stop, since the log has to be complete before it is read. In the cases
    // without a rise it must be empty, so not even a read of the sink is allowed.
    p->Finish();
    const auto lines = bin_.LogLines("pactl.log");
    if (!c.runs) {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST_F(PlayerTest, StopIsBoundedWhenPactlHangs) {
  bin_.AddLogging("pactl", "exec sleep 1000", "pactl.log");
  bin_.AddLogging("paplay", kPlays);
  auto t = Fast();
  // Each hung command is ended after 100 ms, against the 1000 s that the fake would sleep. The
  // bound of 60 s below leaves ample room for a slow machine.
  t.VolumeCommandLimit = 100ms;
  auto p = Make(t);
  p->PlayLoopWithCrescendo(sound_.string(), {true, 0, 100, 60});
  ASSERT_TRUE(Eventually([&] { return !bin_.LoggedPids("pactl.log").empty(); }));
  ASSERT_TRUE(Eventually([&] { return bin_.LoggedPids().size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  p->Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s) << "Finish waited for a hung pactl";
  EXPECT_TRUE(AllGone(bin_.LoggedPids("pactl.log")));
  EXPECT_TRUE(AllGone(bin_.LoggedPids()));
}

TEST_F(PlayerTest, StopNeverWaitsForPactl) {
  // The caller is the interface's thread: a pactl that hangs is left to the
  // volume thread, which ends it at its limit.
  bin_.AddLogging("pactl", "exec sleep 1000", "pactl.log");
  bin_.AddLogging("paplay", kPlays);
  auto t = Fast();
  // Long enough that the hung pactl is still alive when Stop returns, which is what the check on
  // its pid relies on.
  t.VolumeCommandLimit = 60s;
  auto p = Make(t);
  p->PlayLoopWithCrescendo(sound_.string(), {true, 0, 100, 60});
  ASSERT_TRUE(Eventually([&] { return !bin_.LoggedPids("pactl.log").empty(); }));
  ASSERT_TRUE(Eventually([&] { return bin_.LoggedPids().size() == 1; }));
  p->Stop();
  EXPECT_TRUE(AllGone(bin_.LoggedPids())) << "the sound outlived Stop";
  EXPECT_FALSE(AllGone(bin_.LoggedPids("pactl.log"))) << "Stop waited for pactl";
  // A new firing does not wait either.
  p->PlayLoopWithCrescendo(sound_.string(), {true, 0, 100, 60});
  // The second sound starts although the volume work is still held up by the first firing's pactl.
  ASSERT_TRUE(Eventually([&] { return bin_.LoggedPids().size() == 2; }));
  p->Stop();
  // Still one call: the second firing's volume work has not begun while the first command hangs.
  EXPECT_EQ(bin_.LoggedPids("pactl.log").size(), 1u);
  // Kill the hung command so the test need not wait out its limit; later ones answer.
  const auto hung = bin_.LoggedPids("pactl.log");
  // Has to be replaced before the kill. Otherwise the next command would run the old script and
  // hang for up to 60 s in its turn.
  bin_.AddLogging("pactl", "", "pactl.log");
  for (pid_t pid : hung) ::kill(pid, SIGKILL);
  p->Finish();
  EXPECT_TRUE(AllGone(bin_.LoggedPids("pactl.log")));
}

// The fake sink starts at 50 % on both channels (raw 32768) unless a case says otherwise.
TEST_F(PlayerTest, VolumeAndMuteAreGivenBackWhenThePlayerStops) {
  bin_.AddLogging("paplay", kPlays);
  struct Case {
    const char* name;
    std::string raw;  // the sink's volume before the firing
    bool muted;
    CrescendoConfig config;
    std::string answer;  // a pactl answer that replaces the real one (unreadable)
    std::string wantRaw;
    bool wantMuted;
  };
  // The end value follows from the fake's whole-number division: 80 * 65536 / 100 = 52428. Where
  // the old volume could not be read there is nothing to give back, so the sink stays at 52428. A
  // fall from 80 to 20 is no rise: the volume is left alone, yet a muted sink is still unmuted for
  // the firing.
  const std::vector<Case> cases = {
      {"rise and back", "32768 26214", false, {true, 20, 80, 3}, "", "32768 26214", false},
      {"muted is unmuted, then muted again",
       "32768 32768",
       true,
       {true, 20, 80, 3},
       "",
       "32768 32768",
       true},
      {"no rise leaves the volume alone",
       "32768 32768",
       true,
       {true, 80, 20, 3},
       "",
       "32768 32768",
       true},
      {"unreadable volume is not set back",
       "32768 32768",
       false,
       {true, 20, 80, 3},
       "[ \"$1\" = get-sink-volume ] && { echo 'Volume: n/a'; exit 0; }",
       "52428 52428",
       false},
      {"unreadable mute is left as it is",
       "32768 32768",
       false,
       {true, 20, 80, 3},
       "[ \"$1\" = get-sink-mute ] && { echo 'Stummschaltung: ja'; exit 0; }",
       "32768 32768",
       false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(bin_.Log("pactl.log"));
    // Writes both state files and the script anew, so every case starts from its own volume and
    // mute.
    lumo_test::AddFakePactl(bin_, c.raw, c.muted, c.answer);
    auto p = Make(Fast());
    p->PlayLoopWithCrescendo(sound_.string(), c.config);
    if (c.config.StartPct < c.config.EndPct) {
      // The rise has reached its end (80 % of 65536).
      ASSERT_TRUE(Eventually([&] { return lumo_test::SinkVolume(bin_) == "52428 52428"; }))
          << c.name;
    } else if (c.muted) {
      // The reads, then the unmute: wait for the unmute itself, since the number of
      // calls before it is not this test's business.
      ASSERT_TRUE(Eventually([&] { return !lumo_test::SinkMuted(bin_); })) << c.name;
    } else {
      // The sink's name, its volume and its mute are read.
      ASSERT_TRUE(Eventually([&] { return bin_.LogLines("pactl.log").size() >= 3; })) << c.name;
    }
    if (c.muted) {
      EXPECT_FALSE(lumo_test::SinkMuted(bin_)) << c.name << ": muted while firing";
    }
    p->Finish();
    // Compared per channel: in the first case 32768 and 26214 must both return, so the balance
    // between the channels survives the rise, which had set both to 52428.
    EXPECT_EQ(lumo_test::SinkVolume(bin_), c.wantRaw) << c.name;
    EXPECT_EQ(lumo_test::SinkMuted(bin_), c.wantMuted) << c.name;
    EXPECT_TRUE(AllGone(bin_.LoggedPids("pactl.log"))) << c.name;
  }
}

TEST_F(PlayerTest, ReplacingAFiringGivesBackTheVolumeFromBeforeTheFirst) {
  bin_.AddLogging("paplay", kPlays);
  lumo_test::AddFakePactl(bin_, "32768 32768", true);
  auto p = Make(Fast());
  p->PlayLoopWithCrescendo(sound_.string(), {true, 20, 80, 3});
  ASSERT_TRUE(Eventually([&] { return lumo_test::SinkVolume(bin_) == "52428 52428"; }));
  // The second firing reads the sink only after the first has given it back.
  p->PlayLoopWithCrescendo(sound_.string(), {true, 10, 90, 3});
  // 90 * 65536 / 100 = 58982. Had this firing read the sink before the first gave it back, it
  // would have kept 52428 as the old volume, and the check for 32768 below would fail.
  ASSERT_TRUE(Eventually([&] { return lumo_test::SinkVolume(bin_) == "58982 58982"; }));
  EXPECT_FALSE(lumo_test::SinkMuted(bin_));
  p->Stop();
  p->Finish();
  EXPECT_EQ(lumo_test::SinkVolume(bin_), "32768 32768");
  EXPECT_TRUE(lumo_test::SinkMuted(bin_));
  // A quick stop, before the volume thread has begun, changes nothing at all.
  std::filesystem::remove(bin_.Log("pactl.log"));
  p->PlayLoopWithCrescendo(sound_.string(), {true, 10, 90, 3});
  p->Finish();
  EXPECT_EQ(lumo_test::SinkVolume(bin_), "32768 32768");
  EXPECT_TRUE(lumo_test::SinkMuted(bin_));
}

// The volume records in a runtime directory.
std::vector<fs::path> VolumeRecords(const fs::path& dir) {
  // The order of a directory listing is unspecified, so callers count the records before they take
  // one by index.
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("volume.")) found.push_back(e.path());
  }
  return found;
}

std::string BootId() {
  // at(0) throws when the file cannot be read, which fails the test instead of building a record
  // name with an empty boot id.
  return lumo_test::ReadLines("/proc/sys/kernel/random/boot_id").at(0);
}

TEST_F(PlayerTest, ARiseIsRecordedByTheSinksNameUntilItIsGivenBack) {
  bin_.AddLogging("paplay", kPlays);
  // Unequal channels and a muted sink make every part of the record show: two volumes and the
  // "muted" line.
  lumo_test::AddFakePactl(bin_, "32768 26214", true);
  lumo_test::TempDir run;
  auto p = Make(Fast());
  // Set before the playback starts, since the record must exist before the sink is changed.
  p->KeepVolumeRecordIn(run.path().string());
  p->PlayLoopWithCrescendo(sound_.string(), {true, 20, 80, 3});
  ASSERT_TRUE(Eventually([&] { return lumo_test::SinkVolume(bin_) == "52428 52428"; }));
  // Written before the sink was touched, and only by this run.
  const auto records = VolumeRecords(run.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].filename(), base::OwnRecordName("volume"));
  EXPECT_EQ(lumo_test::ReadFile(records[0]),
            std::string("sink ") + lumo_test::kFakeSinkName + "\nvolume 32768 26214\nmuted\nend\n");
  EXPECT_EQ((fs::status(records[0]).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  p->Finish();
  EXPECT_EQ(lumo_test::SinkVolume(bin_), "32768 26214");
  EXPECT_TRUE(lumo_test::SinkMuted(bin_));
  EXPECT_TRUE(VolumeRecords(run.path()).empty()) << "given back, yet still recorded";
}

TEST_F(PlayerTest, WhatAKilledRunRecordedIsGivenBackOnceByTheSinksName) {
  const std::string sink = lumo_test::kFakeSinkName;
  // The pid is that of a live process, but the start value is not its own. The record therefore
  // counts as left by an earlier run whose pid has been used again.
  const std::string dead = "." + std::to_string(::getpid()) + ".1";  // not this process's start
  struct Case {
    const char* name;
    std::string file;  // the record's name
    std::string text;
    std::string wantRaw;  // the fake sink starts at "1000 1000", unmuted
    bool wantMuted;
    bool wantKept;
  };
  // A record is used whole or not at all: without the closing "end", with an unknown line, or with
  // a sink name that begins with "-", nothing is applied, yet the file is removed. The one record
  // that stays belongs to this process, which is still running.
  const std::vector<Case> cases = {
      {"volume and mute", "volume." + BootId() + dead,
       "sink " + sink + "\nvolume 32768 26214\nmuted\nend\n", "32768 26214", true, false},
      {"mute only, from before a reboot", "volume.another-boot" + dead,
       "sink " + sink + "\nmuted\nend\n", "1000 1000", true, false},
      {"cut short", "volume." + BootId() + dead, "sink " + sink + "\nvolume 32768 26214\n",
       "1000 1000", false, false},
      {"a name that reads as an option", "volume." + BootId() + dead, "sink -h\nvolume 5 5\nend\n",
       "1000 1000", false, false},
      {"a stranger's line", "volume." + BootId() + dead,
       "sink " + sink + "\nvolume 5 5\nrm -rf\nend\n", "1000 1000", false, false},
      {"a run that is still going", base::OwnRecordName("volume"),
       "sink " + sink + "\nvolume 5 5\nmuted\nend\n", "1000 1000", false, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(bin_.Log("pactl.log"));
    lumo_test::AddFakePactl(bin_, "1000 1000", false);
    lumo_test::TempDir run;
    lumo_test::WriteFile(run.path() / c.file, c.text);
    player::GiveBackLeftVolume(run.path().string(), 5s);
    EXPECT_EQ(lumo_test::SinkVolume(bin_), c.wantRaw) << c.name;
    EXPECT_EQ(lumo_test::SinkMuted(bin_), c.wantMuted) << c.name;
    EXPECT_EQ(fs::exists(run.path() / c.file), c.wantKept) << c.name;
    // Every command names the sink; none names another.
    for (const std::string& line : bin_.LogLines("pactl.log")) {
      EXPECT_NE(line.find("[" + sink + "]"), std::string::npos) << c.name << ": " << line;
    }
    // Once: a second start finds nothing more to give back.
    const size_t calls = bin_.LogLines("pactl.log").size();
    // The first call removed the record, or left it alone because its run is alive, so the number
    // of pactl calls must not grow.
    player::GiveBackLeftVolume(run.path().string(), 5s);
    EXPECT_EQ(bin_.LogLines("pactl.log").size(), calls) << c.name;
  }
}

TEST_F(PlayerTest, SetBellTakesEffectForARunningLoop) {
  auto p = Make(Fast(), {});
  p->PlayLoopWithCrescendo("default", {});
  ASSERT_TRUE(Eventually([&] { return bells_ >= 1; }));
  // Declared after the player and so destroyed before it. The Stop below ends the loop while this
  // counter still exists.
  std::atomic<int> second{0};
  p->SetBell([&] { ++second; });
  // Read after SetBell has returned: from then on the old callback must not ring again, which the
  // last check confirms.
  const int first = bells_;
  EXPECT_TRUE(Eventually([&] { return second >= 2; }));
  p->Stop();
  EXPECT_EQ(bells_, first);
}

}  // namespace
