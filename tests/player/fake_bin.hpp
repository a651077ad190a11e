#pragma once
// Test support: a temporary directory with fake programs (small sh scripts) that
// the code under test finds on PATH, and helpers to read what they logged.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace lumo_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Polls until pred() holds or the limit runs out; true when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Gone from /proc: ended and reaped (a zombie still has its entry).
inline bool ProcessGone(pid_t pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

// Quotes a text for a single-quoted sh word.
inline std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of fake programs, alone on PATH for the scope, with HOME in it too. Every script
// starts with its own PATH so that the tools it uses are still found.
class FakeBin {
 public:
  FakeBin() : bin_(dir_.path() / "bin"), path_("PATH", bin_.string()), home_("HOME", dir_.path()) {
    fs::create_directories(bin_);
  }

  const fs::path& dir() const { return dir_.path(); }
  const fs::path& bin() const { return bin_; }

  // Writes an executable sh script `name` with the given body.
  fs::path Add(const std::string& name, const std::string& body) const {
    fs::path p = bin_ / name;
    WriteFile(p, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // A script that appends "<name> <pid> [arg]..." to the log `log` and then runs
  // `then`. Before logging it notes in "<log>.overlaps" every process of the same
  // log that is still present, which would mean two of them alive at once.
  fs::path AddLogging(const std::string& name, const std::string& then = "",
                      const std::string& log = "log") const {
    const std::string logFile = ShQuote(Log(log));
    return Add(name, "for p in $(cut -d' ' -f2 " + logFile +
                         " 2>/dev/null); do\n"
                         "  [ -e /proc/$p ] && echo \"$$ $p\" >> " +
                         ShQuote(Log(log + ".overlaps")) +
                         "\n"
                         "done\n"
                         "line=\"${0##*/} $$\"\n"
                         "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
                         "echo \"$line\" >> " +
                         logFile + "\n" + then + "\n");
  }

  std::string Log(const std::string& log = "log") const { return (dir_.path() / log).string(); }
  std::vector<std::string> LogLines(const std::string& log = "log") const {
    return ReadLines(Log(log));
  }
  std::vector<std::string> Overlaps(const std::string& log = "log") const {
    return ReadLines(Log(log + ".overlaps"));
  }

  // The pids of the logged processes, in order.
  std::vector<pid_t> LoggedPids(const std::string& log = "log") const {
    std::vector<pid_t> pids;
    for (const std::string& line : LogLines(log)) {
      std::istringstream in(line);
      std::string name;
      pid_t pid = 0;
      if (in >> name >> pid) pids.push_back(pid);
    }
    return pids;
  }

 private:
  TempDir dir_;
  fs::path bin_;
  ScopedEnv path_;
  ScopedEnv home_;  // nothing here may reach the real home directory
};

}  // namespace lumo_test
