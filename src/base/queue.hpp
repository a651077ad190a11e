#pragma once
// A bounded multi-producer queue: offering never blocks (a full queue says so),
// taking blocks until an item arrives or the queue is closed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the item is then dropped.
  bool TryOffer(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks for the next item; nullopt once the queue is closed and drained.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // Like Take, but gives up with nullopt after the time limit.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // Wakes every blocked taker; later offers fail.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
