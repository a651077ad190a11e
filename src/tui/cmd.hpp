#pragma once
// Messages the runtime itself produces, and the command value that Update returns.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tui {

using WallClock = std::chrono::system_clock;

// A key press, named as the program sees it: "a", " ", "enter", "ctrl+c", "alt+j", "[pasted]".
struct KeyMsg {
  std::string key;
  bool operator==(const KeyMsg&) const = default;
};

// The terminal's size in cells; one is sent at start and on every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// A command: work for a worker thread, a timer, a batch, quit or suspend. A value type;
// a default-constructed Cmd is "no command".
template <class Msg>
class Cmd {
 public:
  enum class Kind { None, Work, Tick, After, At, Batch, Quit, Suspend };
  using WorkFn = std::function<Msg()>;
  using TimerFn = std::function<Msg(WallClock::time_point)>;

  Cmd() = default;

  // Runs fn on a worker thread and delivers its message.
  static Cmd Work(WorkFn fn) {
    Cmd c(Kind::Work);
    c.work_ = std::move(fn);
    return c;
  }

  // Fires once at the next multiple of `interval` on the wall clock (a start
  // exactly on a multiple waits one full interval); fn gets the fire time.
  static Cmd Tick(std::chrono::milliseconds interval, TimerFn fn) {
    Cmd c(Kind::Tick);
    c.interval_ = interval;
    c.timer_ = std::move(fn);
    return c;
  }

  // Fires once after `delay`, not aligned; fn gets the fire time.
  static Cmd After(std::chrono::milliseconds delay, TimerFn fn) {
    Cmd c(Kind::After);
    c.interval_ = delay;
    c.timer_ = std::move(fn);
    return c;
  }

  // Fires once when the wall clock reaches `deadline` (at once when it has passed);
  // fn gets the fire time. A non-empty `slot` names the timer: arming another one in
  // the same slot replaces the one still pending there, so a program can move its
  // next wake-up without leaving stale timers behind.
  static Cmd At(WallClock::time_point deadline, TimerFn fn, std::string slot = {}) {
    Cmd c(Kind::At);
    c.deadline_ = deadline;
    c.timer_ = std::move(fn);
    c.slot_ = std::move(slot);
    return c;
  }

  // Members run side by side; empty members are dropped and a batch of one is that command.
  static Cmd Batch(std::vector<Cmd> cmds) {
    std::erase_if(cmds, [](const Cmd& c) { return !c; });
    if (cmds.empty()) return Cmd();
    if (cmds.size() == 1) return std::move(cmds.front());
    Cmd c(Kind::Batch);
    c.members_ = std::move(cmds);
    return c;
  }

  static Cmd Quit() { return Cmd(Kind::Quit); }

  // Gives the terminal back and stops the process, as SIGTSTP from outside does;
  // once continued the terminal is taken again and the whole frame redrawn.
  static Cmd Suspend() { return Cmd(Kind::Suspend); }

  explicit operator bool() const { return kind_ != Kind::None; }
  bool IsQuit() const { return kind_ == Kind::Quit; }
  Kind kind() const { return kind_; }
  const WorkFn& work() const { return work_; }
  const TimerFn& timer() const { return timer_; }
  std::chrono::milliseconds interval() const { return interval_; }
  WallClock::time_point deadline() const { return deadline_; }
  const std::string& slot() const { return slot_; }
  const std::vector<Cmd>& members() const { return members_; }

 private:
  explicit Cmd(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::None;
  WorkFn work_;
  TimerFn timer_;
  std::chrono::milliseconds interval_{0};
  WallClock::time_point deadline_{};
  std::string slot_;
  std::vector<Cmd> members_;
};

}  // namespace tui
