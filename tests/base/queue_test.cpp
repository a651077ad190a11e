/*
 * Checks a bounded first-in, first-out queue from one thread and from two. Offers return false
 * instead of blocking when the queue is full or closed, and takes give an optional that is empty
 * on a timeout or once a closed queue has run dry.
 */
#include "base/queue.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/signal.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, OfferFailsWhenFullAndItemsComeOutInOrder) {
  base::BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_TRUE(q.TryOffer(2));
  EXPECT_TRUE(q.TryOffer(3));
  EXPECT_FALSE(q.TryOffer(4));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Take(), 1);
  EXPECT_TRUE(q.TryOffer(5));
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), 3);
  EXPECT_EQ(q.TakeFor(1ms), 5);
  EXPECT_EQ(q.TakeFor(1ms), std::nullopt);
}

TEST(BoundedQueue, CloseWakesABlockedTakerAndRefusesOffers) {
  base::BoundedQueue<int> q(2);
  auto started = base::Signal::Make();
  // Starts with a value, so the nullopt checked at the end can only have come from Take().
  std::optional<int> got = 42;
  std::thread taker([&] {
    started->Raise();
    got = q.Take();
  });
  // This proves the taker is running, not that it already blocks in Take(); Close() must give
  // nullopt in either case.
  started->Wait();
  q.Close();
  taker.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(q.TryOffer(1));
}

TEST(BoundedQueue, ClosedQueueIsDrainedFirst) {
  base::BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryOffer(7));
  q.Close();
  EXPECT_EQ(q.Take(), 7);
  EXPECT_EQ(q.Take(), std::nullopt);
}

TEST(BoundedQueue, ItemFromAnotherThreadReachesABlockedTaker) {
  base::BoundedQueue<int> q(1);
  std::thread producer([&] {
    while (!q.TryOffer(9)) std::this_thread::yield();
  });
  EXPECT_EQ(q.TakeFor(60s), 9);
  producer.join();
}

}  // namespace
