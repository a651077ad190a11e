#pragma once
// A second process writing to the same files as the test: a forked child runs the given body,
// which reports each identifier it has written (and seen succeed) through a pipe. The parent
// reads the reports, and can wait for the child or kill it mid-write.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace lumo_test {

class WriterProcess {
 public:
  // Sends one identifier to the parent; false when the pipe is gone.
  using Report = std::function<bool(int64_t)>;

  // Forks at once. The child runs `body` and exits with its return value; it never returns
  // into the test framework.
  explicit WriterProcess(const std::function<int(const Report&)>& body);
  // Kills and reaps a child that is still running.
  ~WriterProcess();
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads reports until `count` have come in all, the child closes its end, or `limit` passes.
  const std::vector<int64_t>& ReadUntil(std::size_t count, std::chrono::milliseconds limit);
  // Reads every report until the child closes its end.
  const std::vector<int64_t>& ReadToEnd();
  const std::vector<int64_t>& reported() const { return reported_; }

  // The child's wait status once it has ended by itself; nullopt when waiting failed.
  std::optional<int> Wait();
  // Kills the child without warning, then waits for it (its status, as Wait gives it).
  std::optional<int> Kill();

 private:
  bool readOne();

  pid_t pid_ = -1;
  int fd_ = -1;  // the parent's reading end
  bool reaped_ = false;
  std::vector<int64_t> reported_;
};

}  // namespace lumo_test
