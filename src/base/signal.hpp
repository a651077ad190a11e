#pragma once
// A one-shot signal: raised once, stays raised, any number of waiters see it.
// Shared between the owner and the background work through a shared_ptr.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace base {

class Signal {
 public:
  static std::shared_ptr<Signal> Make() { return std::make_shared<Signal>(); }

  void Raise() {
    {
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
    }
    cv_.notify_all();
  }

  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }

  // True when the signal was raised before the time limit ran out.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return raised_; });
  }

  template <class Clock, class Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace base
