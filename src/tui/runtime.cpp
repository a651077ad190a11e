#include "tui/runtime.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/stderr.hpp"
#include "tui/decoder.hpp"
#include "tui/renderer.hpp"
#include "tui/terminal.hpp"
#include "tui/timer.hpp"

namespace tui::detail {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- Mailbox

Mailbox::Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) error_ = errno;
}

void Mailbox::wake() {
  if (!fd_) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Mailbox::push(MessagePtr msg, bool wait) {
  std::unique_lock lock(mu_);
  if (phase_ == Phase::Ended) return;  // dropped (destroyed after the lock is released)
  const uint64_t seq = ++next_;
  queue_.emplace_back(seq, std::move(msg));
  wake();
  if (!wait || phase_ != Phase::Running || std::this_thread::get_id() == loop_) return;
  ++waiters_;
  takenCv_.wait(lock, [&] { return taken_ >= seq || phase_ == Phase::Ended; });
  --waiters_;
}

void Mailbox::Bell() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::Ended) return;
  bell_ = true;
  wake();
}

void Mailbox::Open() {
  std::lock_guard lock(mu_);
  phase_ = Phase::Running;
  loop_ = std::this_thread::get_id();
}

void Mailbox::Close() {
  std::deque<std::pair<uint64_t, MessagePtr>> dropped;
  {
    std::lock_guard lock(mu_);
    phase_ = Phase::Ended;
    dropped.swap(queue_);
    takenCv_.notify_all();
  }
}

MessagePtr Mailbox::Take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return nullptr;
  auto [seq, msg] = std::move(queue_.front());
  queue_.pop_front();
  taken_ = seq;
  if (waiters_ > 0) takenCv_.notify_all();
  return std::move(msg);
}

bool Mailbox::TakeBell() {
  std::lock_guard lock(mu_);
  return std::exchange(bell_, false);
}

void Mailbox::ClearWake() {
  uint64_t v;
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &v, sizeof v);
}

// ---- The loop

namespace {

// Only one program can own the terminal (and the process's signal handlers).
std::atomic<bool> g_terminalOwned{false};

// How long a lone ESC waits for the rest of a sequence, and a paste for its end.
constexpr milliseconds kEscapeWait{40};
constexpr milliseconds kPasteWait{1000};

struct Timer {
  Steady::time_point deadline;
  uint64_t seq;
  bool aligned;
  WallClock::time_point target;  // the wall-clock multiple an aligned timer waits for
  milliseconds interval;
  std::function<MessagePtr(WallClock::time_point)> fn;
  std::string slot;  // a named timer replaces the pending one of the same name
};

// Min-heap order: earliest deadline first, then the order of arming.
bool later(const Timer& a, const Timer& b) {
  return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
}

class Loop {
 public:
  Loop(Handler& handler, Terminal& term, std::shared_ptr<Mailbox> mailbox, const Options& options)
      : h_(handler), term_(term), mb_(std::move(mailbox)), options_(options) {}

  base::Result<void> Run();

 private:
  base::Result<void> iterate();
  void dispatch(MessagePtr msg);
  void exec(ErasedCmd cmd);
  void spawn(std::function<MessagePtr()> work);
  void addTimer(bool aligned, milliseconds interval,
                std::function<MessagePtr(WallClock::time_point)> fn);
  void addDeadline(WallClock::time_point deadline, std::string slot,
                   std::function<MessagePtr(WallClock::time_point)> fn);
  void pushTimer(Timer t);
  void fireTimers();
  base::Result<void> handleSignals(unsigned bits);
  base::Result<void> readInput();
  void deliverKeys(std::vector<std::string> keys);
  void armInputWait();
  base::Result<void> draw();
  int pollTimeout() const;
  void quit();

  Handler& h_;
  Terminal& term_;
  std::shared_ptr<Mailbox> mb_;
  Options options_;
  Decoder decoder_;
  Renderer renderer_;
  std::vector<Timer> timers_;
  uint64_t timerSeq_ = 0;
  std::optional<Steady::time_point> inputDeadline_;
  int width_ = 0;
  int height_ = 0;
  bool quit_ = false;
  bool suspend_ = false;  // asked for by a command; done once the messages at hand are handled
  bool dirty_ = true;
  int exitSignal_ = 0;
  std::string out_;
  std::vector<char> readBuf_ = std::vector<char>(64 * 1024);
};

base::Result<void> Loop::Run() {
  if (auto taken = term_.Take(); !taken) {
    term_.Release();
    mb_->Close();
    return taken;
  }
  SignalGuard signals(mb_->fd());
  base::HoldStderr();
  mb_->Open();

  base::Result<void> result;
  try {
    std::tie(width_, height_) = term_.Size();
    exec(h_.Init());
    if (!quit_) dispatch(h_.Size(width_, height_));
    while (result) {
      result = draw();
      if (!result || quit_) break;
      result = iterate();
    }
  } catch (const std::exception& e) {
    result = base::Fail(fmt::format("tui: {}", e.what()));
  }
  mb_->Close();

  std::string before;
  if (!options_.altScreen && renderer_.Rows() > 0) {
    // Leave the cursor on the line below what was drawn.
    before = fmt::format("\x1b[0m\x1b[{};1H\r\n", renderer_.Rows());
  }
  term_.Release(before);
  signals.Restore();
  if (exitSignal_ == 0) exitSignal_ = EndingSignal(SignalGuard::Take());
  base::ReleaseStderr();
  if (exitSignal_ != 0) {
    if (options_.exitOnSignal) {
      if (options_.beforeSignalExit) {
        try {
          options_.beforeSignalExit(exitSignal_);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the exit goes ahead whatever the hook did
        }
      }
      std::_Exit(128 + exitSignal_);
    }
    return base::Fail(
        fmt::format("terminated by signal {} ({})", exitSignal_, ::strsignal(exitSignal_)));
  }
  return result;
}

base::Result<void> Loop::iterate() {
  pollfd fds[2] = {{mb_->fd(), POLLIN, 0}, {term_.in(), POLLIN, 0}};
  const int n = ::poll(fds, 2, pollTimeout());
  if (n < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno("tui: poll"));
  if (n > 0 && fds[0].revents) mb_->ClearWake();

  if (const unsigned bits = SignalGuard::Take()) {
    auto r = handleSignals(bits);
    if (!r || quit_) return r;
  }
  if (n > 0 && fds[1].revents) {
    auto r = readInput();
    if (!r) return r;
  }
  while (!quit_) {
    MessagePtr msg = mb_->Take();
    if (!msg) break;
    dispatch(std::move(msg));
  }
  fireTimers();
  if (!quit_ && inputDeadline_ && Steady::now() >= *inputDeadline_) {
    inputDeadline_.reset();
    deliverKeys(decoder_.Timeout());
  }
  if (suspend_ && !quit_) {
    suspend_ = false;
    // The same way as a SIGTSTP from outside, so that both leave and come back alike.
    return handleSignals(SigTstp);
  }
  return {};
}

void Loop::quit() {
  quit_ = true;
  mb_->Close();  // senders return at once from now on
}

void Loop::dispatch(MessagePtr msg) {
  if (!msg || quit_) return;
  ErasedCmd cmd = h_.Update(*msg);
  dirty_ = true;
  exec(std::move(cmd));
}

void Loop::exec(ErasedCmd cmd) {
  switch (cmd.kind) {
    case CmdKind::None:
      break;
    case CmdKind::Quit:
      quit();
      break;
    case CmdKind::Suspend:
      suspend_ = true;
      break;
    case CmdKind::Work:
      if (cmd.work) spawn(std::move(cmd.work));
      break;
    case CmdKind::Tick:
    case CmdKind::After:
      if (cmd.timer) addTimer(cmd.kind == CmdKind::Tick, cmd.interval, std::move(cmd.timer));
      break;
    case CmdKind::At:
      if (cmd.timer) addDeadline(cmd.deadline, std::move(cmd.slot), std::move(cmd.timer));
      break;
    case CmdKind::Batch:
      for (auto& member : cmd.members) {
        if (quit_) break;
        exec(std::move(member));
      }
      break;
  }
}

// A thread per piece of work, detached on purpose: work may wait for ever (on a
// queue, say), and the loop must still be able to end. Such threads end with the
// process; what they return after the loop has ended is dropped by the mailbox,
// which they keep alive themselves.
void Loop::spawn(std::function<MessagePtr()> work) {
  sigset_t block, old;
  AsyncSignals(&block);
  pthread_sigmask(SIG_BLOCK, &block, &old);  // the loop's signals stay with the loop
  try {
    std::thread([mb = mb_, fn = std::move(work)] {
      MessagePtr msg;
      try {
        msg = fn();
      } catch (...) {
        return;  // failed work delivers nothing
      }
      if (msg) mb->Post(std::move(msg));
    }).detach();
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): no thread to be had:
    // the work is dropped, like work that failed.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Loop::addTimer(bool aligned, milliseconds interval,
                    std::function<MessagePtr(WallClock::time_point)> fn) {
  interval = std::clamp(interval, milliseconds(0), kMaxTimer);
  Timer t{Steady::now() + interval, ++timerSeq_, aligned, {}, interval, std::move(fn), {}};
  if (aligned) {
    const auto wall = WallClock::now();
    t.target = NextTick(wall, interval);
    t.interval = std::max(interval, milliseconds(1));
    t.deadline = Steady::now() + (t.target - wall);
  }
  pushTimer(std::move(t));
}

void Loop::addDeadline(WallClock::time_point deadline, std::string slot,
                       std::function<MessagePtr(WallClock::time_point)> fn) {
  if (!slot.empty()) {
    const auto n = std::erase_if(timers_, [&](const Timer& t) { return t.slot == slot; });
    if (n > 0) std::make_heap(timers_.begin(), timers_.end(), later);
  }
  const auto wall = WallClock::now();
  const auto steady = Steady::now();
  // The wait runs on the steady clock and is checked against the wall clock when it
  // ends (fireTimers), like an aligned tick whose multiple is the deadline.
  const auto left = deadline > wall ? std::min<WallClock::duration>(deadline - wall, kMaxTimer)
                                    : WallClock::duration::zero();
  Timer t{steady + left,
          ++timerSeq_,
          true,
          wall + left,
          std::max(std::chrono::ceil<milliseconds>(left), milliseconds(1)),
          std::move(fn),
          std::move(slot)};
  pushTimer(std::move(t));
}

void Loop::pushTimer(Timer t) {
  timers_.push_back(std::move(t));
  std::push_heap(timers_.begin(), timers_.end(), later);
}

void Loop::fireTimers() {
  while (!quit_ && !timers_.empty()) {
    const auto now = Steady::now();
    if (timers_.front().deadline > now) break;
    std::pop_heap(timers_.begin(), timers_.end(), later);
    Timer t = std::move(timers_.back());
    timers_.pop_back();
    const auto wall = WallClock::now();
    if (t.aligned && wall < t.target && t.target - wall <= t.interval) {
      // The wall clock is a little behind the steady one: wait for the multiple itself.
      t.deadline = now + (t.target - wall);
      pushTimer(std::move(t));
      continue;
    }
    dispatch(t.fn(wall));
  }
}

int Loop::pollTimeout() const {
  std::optional<Steady::time_point> next = inputDeadline_;
  if (!timers_.empty() && (!next || timers_.front().deadline < *next)) {
    next = timers_.front().deadline;
  }
  if (!next) return -1;
  const auto left = *next - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  // Round up: waking before the deadline would only mean polling again.
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

base::Result<void> Loop::handleSignals(unsigned bits) {
  if (const int sig = EndingSignal(bits)) {
    exitSignal_ = sig;
    quit();
    return {};
  }
  bool retake = (bits & SigCont) != 0;
  if (bits & SigTstp) {
    term_.Release();
    ::raise(SIGSTOP);
    // Continued: whatever arrived meanwhile is handled now.
    bits |= SignalGuard::Take();
    if (const int sig = EndingSignal(bits)) {
      exitSignal_ = sig;
      quit();
      return {};
    }
    retake = true;
  }
  if (retake) {
    // After a stop the shell may have changed the modes and drawn on the screen.
    if (auto r = term_.Take(); !r) return r;
    renderer_.Invalidate();
    dirty_ = true;
  }
  if (retake || (bits & SigWinch)) {
    const auto [w, h] = term_.Size();
    if (w != width_ || h != height_) {
      width_ = w;
      height_ = h;
      dispatch(h_.Size(w, h));
    }
  }
  return {};
}

base::Result<void> Loop::readInput() {
  const ssize_t n = ::read(term_.in(), readBuf_.data(), readBuf_.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return {};
    return base::Fail(base::Error::FromErrno("read terminal"));
  }
  if (n == 0) return base::Fail("read terminal: end of input");
  deliverKeys(decoder_.Feed(std::string_view(readBuf_.data(), static_cast<size_t>(n))));
  armInputWait();
  return {};
}

void Loop::armInputWait() {
  switch (decoder_.Waiting()) {
    case Decoder::Wait::None:
      inputDeadline_.reset();
      break;
    case Decoder::Wait::Escape:
      inputDeadline_ = Steady::now() + kEscapeWait;
      break;
    case Decoder::Wait::Paste:
      inputDeadline_ = Steady::now() + kPasteWait;
      break;
  }
}

void Loop::deliverKeys(std::vector<std::string> keys) {
  for (auto& key : keys) {
    if (quit_) return;
    dispatch(h_.Key(std::move(key)));
  }
}

base::Result<void> Loop::draw() {
  std::string_view frame;
  std::string view;
  if (dirty_) {
    dirty_ = false;
    view = h_.View();
    frame = renderer_.Render(view, width_, height_);
  }
  if (mb_->TakeBell()) {
    // The bell goes before the frame, never inside a sequence.
    out_.clear();
    out_.push_back('\a');
    out_.append(frame);
    return term_.Write(out_);
  }
  if (frame.empty()) return {};
  return term_.Write(frame);
}

}  // namespace

base::Result<void> Core::Run(Handler& handler) {
  if (ran_) return base::Fail("tui: a program runs only once");
  ran_ = true;
  if (mailbox_->fd() < 0) {
    mailbox_->Close();
    return base::Fail(base::Error::FromErrno("tui: eventfd", mailbox_->error()));
  }
  auto term = Terminal::Open(options_.inputFd, options_.outputFd, options_.altScreen);
  if (!term) {
    mailbox_->Close();
    return base::Fail(term.error());
  }
  if (g_terminalOwned.exchange(true)) {
    mailbox_->Close();
    return base::Fail("open terminal: another program owns the terminal");
  }
  Loop loop(handler, **term, mailbox_, options_);
  auto result = loop.Run();
  g_terminalOwned.store(false);
  return result;
}

}  // namespace tui::detail
