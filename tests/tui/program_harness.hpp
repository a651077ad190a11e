#pragma once
// A model for driving Program in tests: it records every message it gets and
// lets each test decide what Init and Update return.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tui/program.hpp"

namespace tui::testing {

struct Ping {
  int n = 0;
};
struct Tock {
  WallClock::time_point at;
};
// Sets a flag when the last copy is destroyed: shows that a message was dropped.
struct Probe {
  std::function<void()> onDrop;
  ~Probe() {
    if (onDrop) onDrop();
  }
};
struct Done {
  std::string what;
  std::shared_ptr<Probe> probe;
};
using Msg = std::variant<KeyMsg, WindowSizeMsg, Ping, Tock, Done>;
using C = Cmd<Msg>;

inline std::string Describe(const Msg& m) {
  struct V {
    std::string operator()(const KeyMsg& k) const { return "key:" + k.key; }
    std::string operator()(const WindowSizeMsg& s) const {
      return "size:" + std::to_string(s.width) + "x" + std::to_string(s.height);
    }
    std::string operator()(const Ping& p) const { return "ping:" + std::to_string(p.n); }
    std::string operator()(const Tock&) const { return "tock"; }
    std::string operator()(const Done& d) const { return "done:" + d.what; }
  };
  return std::visit(V{}, m);
}

class Recorder {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool WaitFor(const std::string& event,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitFor(
        [&](const auto& ev) {
          for (const auto& e : ev) {
            if (e == event) return true;
          }
          return false;
        },
        limit);
  }
  size_t Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

struct TestModel {
  Recorder& rec;
  std::function<C()> init;
  std::function<C(const Msg&)> update;
  std::function<std::string()> view = [] { return std::string("ready"); };

  C Init() { return init ? init() : C(); }
  C Update(const Msg& m) {
    rec.Add(Describe(m));
    if (const auto* k = std::get_if<KeyMsg>(&m); k && k->key == "q") return C::Quit();
    return update ? update(m) : C();
  }
  std::string View() { return view(); }
};

// Runs a program on its own thread; the destructor waits for Run to return.
class Runner {
 public:
  explicit Runner(Program<Msg>& p) : thread_([this, &p] { result_ = p.Run(); }) {}
  ~Runner() { (void)Join(); }  // a test that wants the result joins itself
  base::Result<void> Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::Result<void> result_;
  std::thread thread_;
};

}  // namespace tui::testing
