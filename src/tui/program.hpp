#pragma once
// A model-update-view runtime for full-screen terminal programs, on one thread.
//
// The program's messages are a std::variant that includes tui::KeyMsg and
// tui::WindowSizeMsg (tui/cmd.hpp, with the Cmd that Update returns). The model
// has Cmd<Msg> Init(), Cmd<Msg> Update(const Msg&) and std::string View(); it is
// changed in place by Update, which returns at most one command; View returns the
// whole frame (lines joined by "\n", SGR codes allowed). After each handled message
// the frame is redrawn, writing only the cells that changed.
//
// Lifetimes and threads:
//   - Work runs on a thread of its own, detached on purpose, so that work that
//     waits for ever cannot hold up the end of Run. Such threads end with the
//     process; what they return after the loop has ended is dropped.
//   - Timers (Tick, After, At) belong to the loop: a heap and the poll timeout;
//     the loop sleeps until the earliest one and wakes for nothing else.
//   - Send before Run has started queues the message (it is delivered after
//     Init and the first WindowSizeMsg) and returns at once; called on the
//     loop's own thread it queues and returns at once; once the loop is ending
//     or has ended the message is dropped.
//   - On SIGTERM, SIGHUP, SIGINT and SIGQUIT from outside, the terminal is
//     restored, Options.beforeSignalExit is called with the signal, and the
//     process exits with status 128 + the signal's number
//     (Options.exitOnSignal = false makes Run return an error instead). SIGTSTP
//     restores the terminal and stops; SIGCONT takes it again and repaints.
//     SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL restore it and then take their
//     default action.

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "tui/cmd.hpp"
#include "tui/runtime.hpp"

namespace tui {
namespace detail {

template <class Msg>
struct Boxed final : Message {
  explicit Boxed(Msg&& m) : msg(std::move(m)) {}
  Msg msg;
};

template <class Msg>
MessagePtr Box(Msg&& msg) {
  return std::make_unique<Boxed<Msg>>(std::forward<Msg>(msg));
}

template <class Msg>
ErasedCmd Erase(const Cmd<Msg>& cmd) {
  using Kind = typename Cmd<Msg>::Kind;
  ErasedCmd e;
  switch (cmd.kind()) {
    case Kind::None:
      break;
    case Kind::Quit:
      e.kind = CmdKind::Quit;
      break;
    case Kind::Suspend:
      e.kind = CmdKind::Suspend;
      break;
    case Kind::Work:
      e.kind = CmdKind::Work;
      if (cmd.work()) e.work = [fn = cmd.work()] { return Box<Msg>(fn()); };
      break;
    case Kind::Tick:
    case Kind::After:
    case Kind::At:
      e.kind = cmd.kind() == Kind::Tick    ? CmdKind::Tick
               : cmd.kind() == Kind::After ? CmdKind::After
                                           : CmdKind::At;
      e.interval = cmd.interval();
      e.deadline = cmd.deadline();
      e.slot = cmd.slot();
      if (cmd.timer()) {
        e.timer = [fn = cmd.timer()](WallClock::time_point t) { return Box<Msg>(fn(t)); };
      }
      break;
    case Kind::Batch:
      e.kind = CmdKind::Batch;
      e.members.reserve(cmd.members().size());
      for (const auto& member : cmd.members()) e.members.push_back(Erase(member));
      break;
  }
  return e;
}

template <class Msg, class Model>
class ModelHandler final : public Handler {
 public:
  explicit ModelHandler(Model& model) : model_(model) {}
  ErasedCmd Init() override { return Erase<Msg>(model_.Init()); }
  ErasedCmd Update(Message& msg) override {
    return Erase<Msg>(model_.Update(static_cast<Boxed<Msg>&>(msg).msg));
  }
  std::string View() override { return std::string(model_.View()); }
  MessagePtr Key(std::string key) override { return Box<Msg>(Msg(KeyMsg{std::move(key)})); }
  MessagePtr Size(int width, int height) override {
    return Box<Msg>(Msg(WindowSizeMsg{width, height}));
  }

 private:
  Model& model_;
};

}  // namespace detail

template <class Msg>
class Program {
 public:
  template <class Model>
  requires(!std::same_as<std::remove_cv_t<Model>, Program>)
      Program(Model& model, Options options = {})
      : handler_(std::make_unique<detail::ModelHandler<Msg, Model>>(model)),
        core_(std::move(options)) {}

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Owns the terminal until Quit and restores it on every way out. Fails at once,
  // touching nothing, when input or output is not a terminal.
  base::Result<void> Run() { return core_.Run(*handler_); }

  // From any thread: returns once the loop has taken the message (see above).
  void Send(Msg msg) { core_.mailbox()->Send(detail::Box<Msg>(std::move(msg))); }

  // From any thread: rings the terminal bell between two frames.
  void Bell() { core_.mailbox()->Bell(); }

  // A Send that stays safe to call after the Program is gone (it then drops).
  std::function<void(Msg)> Sender() const {
    return [mb = core_.mailbox()](Msg msg) { mb->Send(detail::Box<Msg>(std::move(msg))); };
  }

 private:
  std::unique_ptr<detail::Handler> handler_;
  detail::Core core_;
};

}  // namespace tui
