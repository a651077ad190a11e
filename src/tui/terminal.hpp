#pragma once
// Ownership of the terminal for one run: raw mode, the alternate screen, hidden
// cursor, bracketed paste, no autowrap; and the signal handlers that let every
// way out put the terminal back.

#include <termios.h>

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tui::detail {

class Terminal {
 public:
  // Checks that both descriptors are terminals and saves the modes; changes nothing.
  static base::Result<std::unique_ptr<Terminal>> Open(int in, int out, bool altScreen);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Raw mode and the screen modes; arms the crash handlers' restore.
  base::Result<void> Take();
  // Writes `before`, then the bytes that undo Take, and restores the saved modes.
  // Does nothing when the terminal is not taken.
  void Release(std::string_view before = {});

  // Width and height in cells (80x24 when the terminal does not say).
  std::pair<int, int> Size() const;
  base::Result<void> Write(std::string_view bytes) const;

  int in() const { return in_; }

 private:
  Terminal(int in, int out, bool altScreen, const termios& saved)
      : in_(in), out_(out), alt_(altScreen), saved_(saved) {}

  int in_;
  int out_;
  bool alt_;
  termios saved_;
  bool taken_ = false;
};

// Signals the loop reacts to; the handlers only record them and wake the loop.
enum SignalBit : unsigned {
  SigTerm = 1u << 0,
  SigHup = 1u << 1,
  SigInt = 1u << 2,
  SigQuit = 1u << 3,
  SigTstp = 1u << 4,
  SigCont = 1u << 5,
  SigWinch = 1u << 6,
};
inline constexpr unsigned kEndingSignals = SigTerm | SigHup | SigInt | SigQuit;

// The signal number of the first ending signal in `bits`, or 0.
int EndingSignal(unsigned bits);

// Installs the handlers for the length of a run and puts the previous ones back.
// Crash signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) restore the terminal with
// precomputed bytes and then take their default action.
class SignalGuard {
 public:
  explicit SignalGuard(int wakeFd);
  ~SignalGuard() { Restore(); }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  void Restore();
  // The signals recorded since the last call.
  static unsigned Take();

 private:
  bool installed_ = false;
};

// The async signals the loop handles, to block in threads that are not the loop's.
void AsyncSignals(sigset_t* set);

}  // namespace tui::detail
