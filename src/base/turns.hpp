#pragma once
// Work handed to many threads that must still run one piece at a time, in the
// order in which the pieces were handed out: each takes a place in line when it
// is made, and runs when its place comes up, whichever thread gets there first.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace base {

class Turns {
 public:
  // The next place in line; places are 0, 1, 2, ... in the order they are taken.
  uint64_t Take() {
    std::lock_guard lock(mu_);
    return taken_++;
  }

  // Waits until every earlier place has had its turn, runs fn, then passes the
  // turn on (also when fn throws). Every place taken must be run once, or the
  // places after it wait for ever.
  template <class Fn>
  decltype(auto) Run(uint64_t place, Fn&& fn) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return serving_ == place; });
    }
    struct PassOn {
      Turns* self;
      ~PassOn() {
        {
          std::lock_guard lock(self->mu_);
          ++self->serving_;
        }
        self->cv_.notify_all();
      }
    } passOn{this};
    return std::forward<Fn>(fn)();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t taken_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace base
