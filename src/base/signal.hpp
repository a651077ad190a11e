#pragma once
// A one-shot signal: raised once, stays raised, any number of waiters see it.
// Shared between the owner and the background work through a shared_ptr.

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/fd.hpp"

namespace base {

class Signal {
 public:
  static std::shared_ptr<Signal> Make() { return std::make_shared<Signal>(); }

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Raise() {
    {
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
      if (fd_) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
      }
    }
    cv_.notify_all();
  }

  // A descriptor that is readable once the signal is raised, for a wait that
  // watches other descriptors too (poll). Made at the first call and owned by
  // the signal; -1 when none could be made.
  int Fd() const {
    std::lock_guard lock(mu_);
    if (!fd_) fd_.reset(::eventfd(raised_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_.get();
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
  mutable UniqueFd fd_;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace base
