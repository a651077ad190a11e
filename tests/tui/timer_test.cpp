/*
 * Checks two pure pieces of timing and command logic, with no real clock or event loop. NextTick
 * is run over a table of instants and intervals, and Cmd::Batch is given lists with absent members
 * to see what is left of them.
 */
#include "tui/timer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tui/cmd.hpp"

namespace tui {
namespace {

using std::chrono::milliseconds;

// Milliseconds since the clock's epoch, so multiples of an interval are easy to read off.
WallClock::time_point At(long long ms) {
  return WallClock::time_point(milliseconds(ms));
}

TEST(NextTick, NextMultipleOfTheInterval) {
  struct Case {
    WallClock::time_point now;
    milliseconds interval;
    WallClock::time_point want;
  };
  // The result lies strictly after now. The nanosecond rows catch rounding to whole milliseconds
  // too early, and the row at -50 catches division that truncates toward zero, which would give
  // 100 instead of 0.
  const Case cases[] = {
      {At(1'000'050), milliseconds(100), At(1'000'100)},
      {At(1'000'099), milliseconds(100), At(1'000'100)},
      {At(1'000'000), milliseconds(100), At(1'000'100)},  // on a multiple: a full interval
      {At(1'000'000) + std::chrono::nanoseconds(1), milliseconds(100), At(1'000'100)},
      {At(1'000'100) - std::chrono::nanoseconds(1), milliseconds(100), At(1'000'100)},
      {At(59'999), std::chrono::minutes(1), At(60'000)},
      {At(60'000), std::chrono::minutes(1), At(120'000)},
      {At(0), milliseconds(100), At(100)},
      {At(-50), milliseconds(100), At(0)},
      {At(5), milliseconds(0), At(6)},  // below 1 ms counts as 1 ms
      {At(5), milliseconds(-10), At(6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(c.now, c.interval), c.want)
        << c.now.time_since_epoch().count() << " / " << c.interval.count();
  }
}

struct Msg {
  int n = 0;
};

TEST(CmdBatch, DropsAbsentMembersAndUnwrapsOne) {
  using C = Cmd<Msg>;
  EXPECT_FALSE(C::Batch({}));
  EXPECT_FALSE(C::Batch({C(), C()}));
  // A single remaining member comes back as itself, so the kind is Work and not Batch.
  const C one = C::Batch({C(), C::Work([] { return Msg{7}; }), C()});
  EXPECT_EQ(one.kind(), C::Kind::Work);
  EXPECT_EQ(one.work()().n, 7);
  EXPECT_TRUE(C::Batch({C(), C::Quit()}).IsQuit());
  // Quit and After remain, hence two members out of three.
  const C two = C::Batch({C::Quit(), C(), C::After(milliseconds(5), [](auto) { return Msg{}; })});
  EXPECT_EQ(two.kind(), C::Kind::Batch);
  EXPECT_EQ(two.members().size(), 2u);
}

}  // namespace
}  // namespace tui
