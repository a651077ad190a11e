/*
 * Opens the terminal pair, remembers its starting modes and gathers everything read from the
 * master in one growing string. That string is filled either by a background thread or by the test
 * calling ReadOnce or Drain; a mutex guards it in both cases. WaitOutput only looks at the
 * gathered string and reads nothing itself, so it depends on something else filling it. Check ok()
 * first, since a failed open leaves no usable descriptor.
 */
#pragma once
// A pseudo-terminal for running a Program in tests: the program gets the slave
// side, the test types into and reads from the master side.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tui::testing {

class Pty {
 public:
  // Pass reader = false when the test reads by itself, as tests that fork do: fork copies only the
  // calling thread.
  explicit Pty(int width = 80, int height = 24, bool reader = true) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(width);
    ws.ws_row = static_cast<unsigned short>(height);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
      // Both stay negative, so ok() is false, no thread starts and the destructor closes nothing.
      master_ = slave_ = -1;
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(slave_, &original_);
    if (reader) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~Pty() {
    // The thread must be joined before the descriptors close, or it could poll a number already
    // closed or reused. It sees the flag after at most one 20 ms poll and a read.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const termios& original() const { return original_; }

  // A write may take only part of the bytes, so the rest is sent in further turns; an error ends
  // it without a report.
  void Type(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Resize(int width, int height) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(width);
    ws.ws_row = static_cast<unsigned short>(height);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  termios Modes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  std::string Output() const {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Polls the output until pred holds or the time runs out.
  bool WaitOutput(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Output())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look catches output that arrived during the final sleep, and gives a zero limit a
    // single check.
    return pred(Output());
  }
  bool WaitOutput(std::string_view needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitOutput([&](const std::string& s) { return s.find(needle) != std::string::npos; },
                      limit);
  }

  // Without a reader thread: reads what is there for up to `limit`.
  void Drain(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!ReadOnce(10)) continue;
    }
  }
  // Takes at most one chunk of 4096 bytes. The lock is held only for the append, so waiting in
  // poll does not block Output().
  bool ReadOnce(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    std::lock_guard lock(mu_);
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  void ReadLoop() {
    while (!stop_) ReadOnce(20);
  }

  int master_ = -1;
  int slave_ = -1;
  termios original_{};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string out_;
};

// Whether the local modes of a terminal are the cooked ones it started with.
inline bool SameModes(const termios& a, const termios& b) {
  // Of the control characters only VMIN and VTIME count; line speeds are not compared.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace tui::testing
