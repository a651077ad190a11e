/*
 * Runs store calls on one thread, started on demand, and hands their messages to the connected
 * Post. Submit queues a task, startLocked starts the thread once both a Post and work exist, and
 * serve takes tasks from the front. The mutex guards this shared state but is released while a
 * task runs or a message is posted.
 */
#include "ui/store_worker.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace ui {
namespace {

// A call's message, or its failure's: nothing it throws gets past here.
Msg runTask(const StoreTask& task) {
  try {
    return task.run();
  } catch (const std::exception& e) {
    return task.failed(e.what());
  } catch (...) {
    return task.failed("unknown error");
  }
}

}  // namespace

StoreWorker::StoreWorker(StartThread start) : start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
}

StoreWorker::~StoreWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Calls still queued are dropped without a message; one already running finishes, and the join
    // below waits for it and its post.
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreWorker::Connect(const Post& post) {
  std::deque<StoreTask> lost;
  std::string cause;
  {
    std::lock_guard lock(mu_);
    post_ = post;
    startLocked(lost, cause);
  }
  cv_.notify_one();
  for (const auto& task : lost) post(task.failed(cause));
}

void StoreWorker::Submit(StoreTask task) {
  std::deque<StoreTask> lost;
  std::string cause;
  Post post;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    startLocked(lost, cause);
    // Copied for use after the lock. `lost` is filled only when post_ was set, so an empty Post is
    // not called below.
    post = post_;
  }
  cv_.notify_one();
  for (const auto& failed : lost) post(failed.failed(cause));
}

void StoreWorker::startLocked(std::deque<StoreTask>& lost, std::string& cause) {
  if (thread_.joinable() || !post_ || queue_.empty()) return;
  try {
    thread_ = start_([this] { serve(); });
  } catch (const std::exception& e) {
    cause = std::string("cannot start the store worker: ") + e.what();
    lost.swap(queue_);
  }
}

void StoreWorker::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    StoreTask task = std::move(queue_.front());
    queue_.pop_front();
    Post post = post_;
    // Submit can queue more work while this call runs.
    lock.unlock();
    post(runTask(task));
    lock.lock();
  }
}

}  // namespace ui
