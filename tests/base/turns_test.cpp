/*
 * Checks that pieces of work on several threads run one at a time, in the order their places were
 * taken. Take() hands out a place, and Run() waits for that place's turn, runs the piece and
 * returns its result.
 */
#include "base/turns.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Threads started in the reverse order of their places still run in place order.
TEST(Turns, PiecesRunInTheOrderTheirPlacesWereTaken) {
  base::Turns turns;
  constexpr int kPieces = 16;
  std::vector<uint64_t> places;
  // All places are taken on this thread before any other starts, so place i belongs to piece i.
  for (int i = 0; i < kPieces; ++i) places.push_back(turns.Take());
  std::mutex mu;
  std::vector<int> ran;
  int inside = 0, most = 0;
  std::vector<std::thread> threads;
  for (int i = kPieces - 1; i >= 0; --i) {
    threads.emplace_back([&, i] {
      int got = turns.Run(places[static_cast<size_t>(i)], [&] {
        {
          std::lock_guard lock(mu);
          // Records the largest number of pieces ever inside together; the yield below, made
          // without the lock, gives an overlap the chance to show.
          most = std::max(most, ++inside);
          ran.push_back(i);
        }
        std::this_thread::yield();
        std::lock_guard lock(mu);
        --inside;
        return i * 10;
      });
      EXPECT_EQ(got, i * 10);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> want;
  for (int i = 0; i < kPieces; ++i) want.push_back(i);
  EXPECT_EQ(ran, want);
  EXPECT_EQ(most, 1) << "one piece at a time";
}

TEST(Turns, APieceThatThrowsStillPassesTheTurnOn) {
  base::Turns turns;
  uint64_t first = turns.Take();
  uint64_t second = turns.Take();
  EXPECT_THROW(turns.Run(first, []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Had the throw kept the turn, this call would wait for it forever.
  EXPECT_EQ(turns.Run(second, [] { return 2; }), 2);
}

}  // namespace
