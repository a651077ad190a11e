#pragma once
// Child processes started straight from an argument vector, never through a shell.
//
// A child starts with stdin, stdout and stderr on /dev/null, no other descriptor
// inherited, an empty signal mask and every signal at its default action. Every
// child is reaped: by Wait/WaitFor, or by a background reaper once it is detached
// (explicitly, or when its Child goes out of scope unreaped).
//
// A Child is used from one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace base {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // Never kills: an unreaped child is handed to the reaper instead.
  ~Child();

  pid_t Pid() const { return pid_; }
  // True when there is no process to wait for (reaped, detached or never started).
  bool Done() const { return pid_ <= 0; }

  // Sends a signal; does nothing once the child is reaped, so a reused pid is never hit.
  Result<void> Kill(int signal);

  // Blocks until the child ends and reaps it; gives its wait status.
  Result<int> Wait();

  // Waits at most the limit: the wait status once the child has ended (and is reaped),
  // nullopt while it still runs.
  Result<std::optional<int>> WaitFor(std::chrono::milliseconds limit);

  // Hands the child to the background reaper; this Child is empty afterwards.
  void Detach();

 private:
  friend Result<Child> Start(const std::vector<std::string>& argv);
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void markReaped();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel gave none; waits then poll waitpid
};

// Starts argv[0] (looked up on PATH when it has no "/", used as written otherwise)
// with the arguments exactly as given.
Result<Child> Start(const std::vector<std::string>& argv);

// Starts a program and never waits for it; it is reaped in the background.
// Failures to start are ignored.
void RunDetached(std::vector<std::string> argv);

// The path of an executable regular file named `name`: looked up on PATH, or
// checked as written when the name holds a "/".
std::optional<std::string> FindExecutable(const std::string& name);

}  // namespace base
