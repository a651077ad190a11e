/*
 * Runs the volume rise against a fake pactl on PATH and reads back from its log which levels were
 * set. The loop gets two signals: stop, which ends the rise early, and done, which it raises on
 * its way out, even when no level was set or pactl is missing.
 */
#include "player/crescendo.hpp"

#include <gtest/gtest.h>

#include "player/fake_bin.hpp"

namespace {

using lumo_test::Eventually;
using lumo_test::FakeBin;
using lumo_test::ShQuote;
using namespace std::chrono_literals;
using player::CrescendoConfig;

// The percentages the fake pactl was given, in order; every call must carry the
// two fixed arguments before the level.
std::vector<int> Levels(const FakeBin& bin) {
  std::vector<int> levels;
  for (const std::string& line : bin.LogLines("pactl.log")) {
    auto open = line.find("[set-sink-volume] [@DEFAULT_SINK@] [");
    auto pct = line.rfind("%]");
    EXPECT_NE(open, std::string::npos) << line;
    EXPECT_NE(pct, std::string::npos) << line;
    if (open == std::string::npos || pct == std::string::npos) continue;
    // The level is the last argument logged, so "[30%]" at the end of the line gives 30.
    size_t from = line.rfind('[') + 1;
    levels.push_back(std::stoi(line.substr(from, pct - from)));
  }
  return levels;
}

std::vector<int> Repeat(int value, int count) {
  return std::vector<int>(static_cast<size_t>(count), value);
}

struct Rise {
  const char* name;
  CrescendoConfig config;
  std::vector<int> levels;
};

TEST(CrescendoTest, LevelSequences) {
  std::vector<int> slow = Repeat(30, 61);
  slow.push_back(31);
  // A rise that runs sets the start, one level a step with the fraction cut off, then the end: 50
  // to 100 over 6 gives 50, six steps from 58 to 99, and 100. Both ends are first held to 0..150,
  // and nothing is set unless the end is then above the start, so 160 to 200 becomes 150 to 150
  // and sets none.
  const std::vector<Rise> cases = {
      {"50 to 100 over 6", {true, 50, 100, 6}, {50, 58, 66, 75, 83, 91, 99, 100}},
      {"clamped -10 to 200 over 7", {true, -10, 200, 7}, {0, 21, 42, 64, 85, 107, 128, 149, 150}},
      {"0 to 100 over 3", {true, 0, 100, 3}, {0, 33, 66, 100, 100}},
      {"over 1", {true, 20, 40, 1}, {20, 40, 40}},
      {"no duration counts as one step", {true, 20, 40, 0}, {20, 40, 40}},
      {"100 to 100", {true, 100, 100, 10}, {}},
      {"start above 150", {true, 160, 200, 10}, {}},
      {"end below 0", {true, 0, -5, 10}, {}},
      {"down", {true, 80, 20, 10}, {}},
      // The start, sixty steps that all stay just below 31, then the end.
      {"30 to 31 over 60", {true, 30, 31, 60}, slow},
  };
  for (const Rise& c : cases) {
    FakeBin bin;
    bin.AddLogging("pactl", "exit 1", "pactl.log");  // a failing pactl changes nothing
    auto stop = base::Signal::Make();
    auto done = base::Signal::Make();
    player::crescendoLoop(c.config, stop, done, 5ms);
    EXPECT_TRUE(done->Raised()) << c.name;
    EXPECT_EQ(Levels(bin), c.levels) << c.name;
  }
}

TEST(CrescendoTest, StopLeavesTheVolumeAtTheLastStep) {
  FakeBin bin;
  const auto release = bin.dir() / "release";
  // The second step's command holds until the test has raised the stop.
  bin.AddLogging("pactl",
                 "[ \"$3\" = 2% ] || exit 0\n"
                 "i=0; while [ ! -e " +
                     ShQuote(release.string()) +
                     " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done",
                 "pactl.log");
  auto stop = base::Signal::Make();
  auto done = base::Signal::Make();
  std::thread loop([&] {
    // The fake holds for some 30 s at most (3000 naps of 0.01 s), so a limit of a minute keeps the
    // held command from being killed first.
    player::crescendoLoop({true, 0, 60, 60}, stop, done, 5ms, std::chrono::minutes(1));
  });
  EXPECT_TRUE(Eventually([&] { return Levels(bin).size() == 3; }));
  // The stop has to come before the release: the other way round the loop could go on to 3% first.
  stop->Raise();
  lumo_test::WriteFile(release, "");
  EXPECT_TRUE(done->WaitFor(15s));
  loop.join();
  EXPECT_EQ(Levels(bin), (std::vector<int>{0, 1, 2}));
}

TEST(CrescendoTest, HangingVolumeCommandIsKilledAfterTheLimit) {
  FakeBin bin;
  // exec lets sleep take over the logged pid, so the process checked below is the one that hangs.
  bin.AddLogging("pactl", "exec sleep 1000", "pactl.log");
  player::setVolume(35, 1s);
  const auto pids = bin.LoggedPids("pactl.log");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(lumo_test::ProcessGone(pids[0]));
  EXPECT_NE(bin.LogLines("pactl.log")[0].find("[set-sink-volume] [@DEFAULT_SINK@] [35%]"),
            std::string::npos);
}

TEST(CrescendoTest, MissingPactlIsIgnored) {
  FakeBin bin;  // nothing on PATH
  auto stop = base::Signal::Make();
  auto done = base::Signal::Make();
  player::crescendoLoop({true, 10, 20, 2}, stop, done, 1ms);
  EXPECT_TRUE(done->Raised());
}

}  // namespace
