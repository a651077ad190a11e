/*
 * Serialises lines for standard error through one mutex: WriteStderr writes at once, or queues
 * while HoldStderr's flag is set, until ReleaseStderr empties the queue.
 */
#include "base/stderr.hpp"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace base {
namespace {

std::mutex mu;
bool holding = false;
std::vector<std::string> held;

}  // namespace

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(mu);
  if (holding) {
    held.emplace_back(text);
    return;
  }
  WriteAll(STDERR_FILENO, text);
}

void HoldStderr() {
  std::lock_guard lock(mu);
  if (::isatty(STDERR_FILENO)) holding = true;
}

void ReleaseStderr() {
  // The lock is kept through the flush, so a line from another thread cannot get ahead of the held
  // ones.
  std::lock_guard lock(mu);
  holding = false;
  for (const auto& line : held) WriteAll(STDERR_FILENO, line);
  held.clear();
}

}  // namespace base
