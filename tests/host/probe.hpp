#pragma once
// Test support: the host tests' second process (host_probe.cpp), started with its output
// on a pipe, and what it says.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace lumo_test {

// The probe's command line: `args` after the program's path, run through `wrapper` (such
// as setpriv and its options) when one is given.
inline std::vector<std::string> ProbeArgv(const std::vector<std::string>& args,
                                          const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(LUMO_HOST_PROBE);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The first line the child writes, without its newline; nothing when it writes none within
// the limit.
inline std::optional<std::string> ReadLine(
    const base::Child& child, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{child.Output(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(child.Output(), &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Ended: gone from /proc, or a zombie that nobody has reaped yet (an orphan of a process
// that is not ours).
inline bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace lumo_test
