#include "base/signal.hpp"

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

TEST(Signal, OneRaiseReleasesEveryWaiter) {
  auto s = base::Signal::Make();
  constexpr int kWaiters = 16;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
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
