#pragma once
// The interface's store calls run here: on one thread of the worker's own, one at a
// time, in the order they were handed in. Every call delivers exactly one message,
// also when its thread cannot start or it throws, so that a lost answer can never
// leave the interface waiting for it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ui/messages.hpp"

namespace ui {

// A store call as the worker sees it.
struct StoreTask {
  std::function<Msg()> run;                       // off the UI thread
  std::function<Msg(const std::string&)> failed;  // the message of a call that did not run or threw
};

class StoreWorker {
 public:
  // Where the messages go: the loop's sender, which may wait until the loop takes each.
  using Post = std::function<void(Msg)>;
  // Starts the worker's thread; throws std::system_error when it cannot, as std::thread does.
  using StartThread = std::function<std::thread(std::function<void()>)>;

  explicit StoreWorker(StartThread start = {});
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  // Calls handed in before the worker is connected wait for it.
  void Connect(const Post& post);
  // Never waits for a call. When the thread cannot start, every waiting call
  // delivers its failure at once, from the caller's thread, and the next call tries again.
  void Submit(StoreTask task);

 private:
  // With mu_ held: starts the thread if there is work and none runs; the calls
  // that must fail for want of it are moved into `lost`.
  void startLocked(std::deque<StoreTask>& lost, std::string& cause);
  void serve();

  StartThread start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StoreTask> queue_;
  Post post_;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace ui
