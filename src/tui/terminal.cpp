/*
 * Switches a terminal into raw mode with its screen modes, undoes that on release, and turns
 * signals into bits that a loop can collect. Terminal::Take fills the crash globals before it arms
 * them, so onCrash can restore the terminal without allocating. SignalGuard installs onSignal and
 * onCrash; onSignal sets a bit in g_pending and writes to g_wakeFd, and SignalGuard::Take later
 * collects the bits. These globals are one set per process, so the code serves one taken terminal
 * and one guard at a time.
 */
#include "tui/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fd.hpp"

namespace tui::detail {
namespace {

// Kept apart from kEnter because only a Terminal opened with altScreen sends it.
constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kEnter = "\x1b[?25l\x1b[?2004h\x1b[?7l";
// Ends a frame that a crash cut short, resets the pen, shows the cursor, turns
// bracketed paste off and autowrap back on.
constexpr std::string_view kLeave = "\x1b[?2026l\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";

// State read by the signal handlers; written only while they cannot use it.
std::atomic<unsigned> g_pending{0};
std::atomic<int> g_wakeFd{-1};
// True only while the plain g_crash values below are complete and the terminal is taken; onCrash
// reads them only after seeing it set.
std::atomic<bool> g_crashArmed{false};
int g_crashIn = -1;
int g_crashOut = -1;
termios g_crashModes;
char g_crashBytes[64];
size_t g_crashLen = 0;

struct Handled {
  int sig;
  unsigned bit;
};
// The order matters: EndingSignal returns the first match, so SIGTERM wins over SIGHUP, then
// SIGINT, then SIGQUIT.
constexpr Handled kAsync[] = {
    {SIGTERM, SigTerm}, {SIGHUP, SigHup},   {SIGINT, SigInt},     {SIGQUIT, SigQuit},
    {SIGTSTP, SigTstp}, {SIGCONT, SigCont}, {SIGWINCH, SigWinch},
};
constexpr int kCrash[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Previous actions, index for index with kAsync and kCrash, for Restore to put back.
struct sigaction g_oldAsync[std::size(kAsync)];
struct sigaction g_oldCrash[std::size(kCrash)];

void onSignal(int sig) {
  // The write below may change errno under the code that was interrupted.
  const int saved = errno;
  for (const auto& h : kAsync) {
    // The bit is set before the wake-up write, so a loop woken by that write finds it.
    if (h.sig == sig) g_pending.fetch_or(h.bit);
  }
  const int fd = g_wakeFd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

void onCrash(int sig) {
  // The exchange lets one crash do the restore; a second one, in another thread or in this
  // handler, goes straight to raise.
  if (g_crashArmed.exchange(false)) {
    [[maybe_unused]] const ssize_t n = ::write(g_crashOut, g_crashBytes, g_crashLen);
    ::tcsetattr(g_crashIn, TCSANOW, &g_crashModes);
  }
  // SA_RESETHAND has put the default action back.
  ::raise(sig);
}

std::string describe(int fd, bool input) {
  // The name depends on the role too: descriptor 0 used as output reads "output (fd 0)".
  if (fd == 0 && input) return "stdin";
  if (fd == 1 && !input) return "stdout";
  return (input ? "input (fd " : "output (fd ") + std::to_string(fd) + ")";
}

}  // namespace

base::Result<std::unique_ptr<Terminal>> Terminal::Open(int in, int out, bool altScreen) {
  if (!::isatty(in))
    return base::Fail("open terminal: " + describe(in, true) + " is not a terminal");
  if (!::isatty(out)) {
    return base::Fail("open terminal: " + describe(out, false) + " is not a terminal");
  }
  termios saved;
  if (::tcgetattr(in, &saved) != 0) return base::Fail(base::Error::FromErrno("open terminal"));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Terminal>(new Terminal(in, out, altScreen, saved));
}

Terminal::~Terminal() {
  Release();
}

base::Result<void> Terminal::Take() {
  // What the crash handlers write: prepared now, while allocating is still allowed.
  std::string leave(kLeave);
  if (alt_) leave += kLeaveAlt;
  // Disarmed while the buffers change, so a crash here cannot write half-filled bytes.
  g_crashArmed.store(false);
  static_assert(kLeave.size() + kLeaveAlt.size() <= sizeof g_crashBytes);
  std::copy_n(leave.data(), leave.size(), g_crashBytes);
  g_crashLen = leave.size();
  g_crashModes = saved_;
  g_crashIn = in_;
  g_crashOut = out_;

  termios raw = saved_;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without OPOST a newline no longer brings a carriage return; output has to send its own.
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // With ISIG off, Ctrl+C arrives as an input byte instead of raising SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read waits for at least one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_, TCSANOW, &raw) != 0) {
    return base::Fail(base::Error::FromErrno("open terminal: raw mode"));
  }
  // Set before the enter bytes are written, so Release still undoes raw mode if that write fails.
  taken_ = true;
  g_crashArmed.store(true);
  std::string enter;
  if (alt_) enter += kEnterAlt;
  enter += kEnter;
  return Write(enter);
}

void Terminal::Release(std::string_view before) {
  if (!taken_) return;
  // Cleared first, so the destructor does nothing after an explicit Release.
  taken_ = false;
  g_crashArmed.store(false);
  std::string leave(before);
  leave += kLeave;
  if (alt_) leave += kLeaveAlt;
  (void)Write(leave);  // the terminal may be gone; the modes are restored regardless
  ::tcsetattr(in_, TCSANOW, &saved_);
}

std::pair<int, int> Terminal::Size() const {
  winsize ws{};
  // The input descriptor is asked only when the call on the output fails; a zero width or height
  // leads to the fallback.
  if ((::ioctl(out_, TIOCGWINSZ, &ws) == 0 || ::ioctl(in_, TIOCGWINSZ, &ws) == 0) &&
      ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

base::Result<void> Terminal::Write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = base::RetryOnEintr([&] { return ::write(out_, bytes.data(), bytes.size()); });
    if (n > 0) {
      // A write may take only part of the bytes; the loop sends the rest.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A non-blocking descriptor is full: wait up to a second for room, then try again whatever
    // poll returned.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{out_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return base::Fail(base::Error::FromErrno("write terminal"));
  }
  return {};
}

// For SigHup | SigInt (2 | 4 = 6) this gives SIGHUP; for SigWinch alone it gives 0.
int EndingSignal(unsigned bits) {
  for (const auto& h : kAsync) {
    if ((bits & h.bit) && (h.bit & kEndingSignals)) return h.sig;
  }
  return 0;
}

SignalGuard::SignalGuard(int wakeFd) {
  // Both are set before any handler is installed, so the first signal already has a descriptor to
  // wake.
  g_pending.store(0);
  g_wakeFd.store(wakeFd);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kAsync); ++i) ::sigaction(kAsync[i].sig, &sa, &g_oldAsync[i]);
  struct sigaction crash {};
  sigemptyset(&crash.sa_mask);
  crash.sa_handler = onCrash;
  // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal unblocked,
  // so the raise in onCrash takes effect at once.
  crash.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);  // the flags field is an int
  for (size_t i = 0; i < std::size(kCrash); ++i) ::sigaction(kCrash[i], &crash, &g_oldCrash[i]);
  installed_ = true;
}

void SignalGuard::Restore() {
  if (!installed_) return;
  installed_ = false;
  for (size_t i = 0; i < std::size(kCrash); ++i) ::sigaction(kCrash[i], &g_oldCrash[i], nullptr);
  for (size_t i = 0; i < std::size(kAsync); ++i) {
    ::sigaction(kAsync[i].sig, &g_oldAsync[i], nullptr);
  }
  // Cleared last, once onSignal is no longer installed by this guard.
  g_wakeFd.store(-1);
}

unsigned SignalGuard::Take() {
  // Reading and clearing in one step loses no signal that arrives in between; repeats of one
  // signal merge into one bit.
  return g_pending.exchange(0);
}

void AsyncSignals(sigset_t* set) {
  // Whatever the set held before is dropped; the crash signals are not added.
  sigemptyset(set);
  for (const auto& h : kAsync) sigaddset(set, h.sig);
}

}  // namespace tui::detail
