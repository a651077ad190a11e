/*
 * Checks a flag that threads wait on: once raised it stays raised, later waits return at once, and
 * its descriptor polls as readable. That makes the order of raising, waiting and asking for the
 * descriptor irrelevant to the outcome.
 */
#include "base/signal.hpp"

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Signal, WaitWithLimitTellsWhetherItWasRaised) {
  auto s = base::Signal::Make();
  EXPECT_FALSE(s->Raised());
  EXPECT_FALSE(s->WaitFor(10ms));
  EXPECT_FALSE(s->WaitUntil(std::chrono::steady_clock::now() + 10ms));
  s->Raise();
  s->Raise();  // a second raise is harmless
  EXPECT_TRUE(s->Raised());
  EXPECT_TRUE(s->WaitFor(0ms));
  s->Wait();
}

TEST(Signal, ItsDescriptorIsReadableOnceRaisedWhenEverItWasMade) {
  // The zero timeout makes poll() report the present state without blocking.
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  auto before = base::Signal::Make();
  const int fd = before->Fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(before->Fd(), fd) << "one descriptor per signal";
  EXPECT_FALSE(readable(fd));
  before->Raise();
  EXPECT_TRUE(readable(fd));

  // Here the descriptor is first asked for after the raise, so it has to start out readable.
  auto after = base::Signal::Make();
  after->Raise();
  ASSERT_GE(after->Fd(), 0);
  EXPECT_TRUE(readable(after->Fd()));
}

TEST(Signal, OneRaiseReleasesEveryWaiter) {
  auto s = base::Signal::Make();
  constexpr int kWaiters = 16;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      // Eight of the 16 threads wait without a limit and eight with one; a timed wait that runs
      // out is not counted.
      if (i % 2 == 0) {
        s->Wait();
        ++released;
      } else if (s->WaitFor(60s)) {
        ++released;
      }
    });
  }
  s->Raise();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
}

}  // namespace
