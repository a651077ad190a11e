#pragma once
// The non-template core of Program: the loop, the terminal, timers and workers,
// working on type-erased messages and commands. program.hpp adapts a model to it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "tui/cmd.hpp"

namespace tui {

struct Options {
  bool altScreen = true;
  int inputFd = 0;
  int outputFd = 1;
  // On SIGTERM, SIGHUP, SIGINT or SIGQUIT from outside the terminal is restored
  // and the process exits at once with status 128 + the signal's number. When
  // false, Run returns an error naming the signal instead.
  bool exitOnSignal = true;
  // With exitOnSignal, called with the signal's number after the terminal is
  // restored and before the process exits: the program's last chance to end
  // what must not outlive it.
  std::function<void(int)> beforeSignalExit;
};

namespace detail {

// A message of the program, boxed so that the core can hold it.
struct Message {
  virtual ~Message() = default;
};
using MessagePtr = std::unique_ptr<Message>;

enum class CmdKind { None, Work, Tick, After, At, Batch, Quit, Suspend };

// Cmd<Msg> with its functions returning boxed messages.
struct ErasedCmd {
  CmdKind kind = CmdKind::None;
  std::function<MessagePtr()> work;
  std::function<MessagePtr(WallClock::time_point)> timer;
  std::chrono::milliseconds interval{0};
  WallClock::time_point deadline{};  // At
  std::string slot;                  // At
  std::vector<ErasedCmd> members;
};

// The model seen through the program's message type.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual ErasedCmd Init() = 0;
  virtual ErasedCmd Update(Message& msg) = 0;
  virtual std::string View() = 0;
  virtual MessagePtr Key(std::string key) = 0;
  virtual MessagePtr Size(int width, int height) = 0;
};

// Where messages from other threads wait for the loop. Shared by the program,
// its workers and its senders, so that a late sender never touches a freed program.
class Mailbox {
 public:
  Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Before the loop runs the message is queued and Send returns at once; while it
  // runs Send returns once the loop has taken the message (at once when called on
  // the loop's own thread); once the loop is ending or has ended the message is dropped.
  void Send(MessagePtr msg) { push(std::move(msg), true); }
  // Like Send, but never waits (results of workers).
  void Post(MessagePtr msg) { push(std::move(msg), false); }
  void Bell();

  // The loop's side.
  int fd() const { return fd_.get(); }
  int error() const { return error_; }
  void Open();
  void Close();
  MessagePtr Take();
  bool TakeBell();
  void ClearWake();

 private:
  enum class Phase { Before, Running, Ended };
  void push(MessagePtr msg, bool wait);
  void wake();

  std::mutex mu_;
  std::condition_variable takenCv_;
  std::deque<std::pair<uint64_t, MessagePtr>> queue_;
  uint64_t next_ = 0;
  uint64_t taken_ = 0;
  int waiters_ = 0;
  Phase phase_ = Phase::Before;
  std::thread::id loop_;
  bool bell_ = false;
  base::UniqueFd fd_;  // eventfd that wakes the loop
  int error_ = 0;
};

class Core {
 public:
  explicit Core(Options options)
      : options_(std::move(options)), mailbox_(std::make_shared<Mailbox>()) {}

  base::Result<void> Run(Handler& handler);
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

 private:
  Options options_;
  std::shared_ptr<Mailbox> mailbox_;
  bool ran_ = false;
};

}  // namespace detail
}  // namespace tui
