/*
 * Forks a child that sends raw eight-byte identifiers through a pipe, while the parent gathers
 * them in one growing list and reaps the child once. The parent closes its copy of the writing
 * end, because read sees the end of the pipe only when no writer is left. The reading calls return
 * the whole list so far, not just the new reports.
 */
#include "support/writer_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumo_test {

WriterProcess::WriterProcess(const std::function<int(const Report&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    const int code = body([out](int64_t id) { return ::write(out, &id, sizeof id) == sizeof id; });
    ::_exit(code);
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

WriterProcess::~WriterProcess() {
  if (started() && !reaped_) (void)Kill();
  if (fd_ >= 0) ::close(fd_);
}

bool WriterProcess::readOne() {
  int64_t id = 0;
  if (fd_ < 0 || ::read(fd_, &id, sizeof id) != sizeof id) return false;
  reported_.push_back(id);
  return true;
}

const std::vector<int64_t>& WriterProcess::ReadUntil(std::size_t count,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (reported_.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most a second before the deadline is looked at again; a timeout or an interrupted
    // poll is simply retried.
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (!readOne()) break;
  }
  return reported_;
}

const std::vector<int64_t>& WriterProcess::ReadToEnd() {
  while (readOne()) {
  }
  return reported_;
}

std::optional<int> WriterProcess::Wait() {
  if (!started() || reaped_) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // Stops a later Kill from signalling a process id that the system may have given to another
  // process.
  reaped_ = true;
  return status;
}

std::optional<int> WriterProcess::Kill() {
  if (!started() || reaped_) return std::nullopt;
  if (::kill(pid_, SIGKILL) != 0) return std::nullopt;
  return Wait();
}

}  // namespace lumo_test
