#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
// glibc 2.36's header lacks the C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// waitpid with EINTR handled; the result and errno as waitpid gives them.
pid_t waitRetry(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Children whose owners no longer wait for them. One thread polls all their
// pidfds, reaps each as it ends, and ends those that outlive their limit. The
// reaper lives as long as the process: its thread is detached on purpose and
// ends with it.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper =
        new Reaper();  // never destroyed: the thread may outlive static teardown
    return *reaper;
  }

  void Adopt(pid_t pid, int pidfd, std::optional<RunLimit> limit) {
    if (pidfd >= 0 && running_) {
      Entry e{pid, pidfd, {}, {}};
      if (limit) {
        e.termAt = steady_clock::now() + std::max(limit->term, milliseconds(0));
        e.killAfter = std::max(limit->kill, milliseconds(0));
      }
      {
        std::lock_guard lock(mu_);
        children_.push_back(e);
      }
      uint64_t one = 1;
      while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      return;
    }
    // No pidfd or no reaper thread: a thread of its own waits for this child.
    closeFd(pidfd);
    try {
      std::thread([pid, limit] {
        int status = 0;
        if (limit) {
          if (waitUntil(pid, steady_clock::now() + limit->term)) return;
          ::kill(-pid, SIGTERM);
          if (waitUntil(pid, steady_clock::now() + limit->kill)) return;
          ::kill(-pid, SIGKILL);
        }
        waitRetry(pid, &status, 0);
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the child stays a zombie until the process ends.
    }
  }

 private:
  struct Entry {
    pid_t pid;
    int pidfd;
    // When the next signal is due (SIGTERM, then SIGKILL), if the child has a limit.
    std::optional<steady_clock::time_point> termAt;
    milliseconds killAfter{0};
    std::optional<steady_clock::time_point> killAt = std::nullopt;
  };

  // Polls waitpid until the child is reaped (true) or the deadline passes.
  static bool waitUntil(pid_t pid, steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      pid_t r = waitRetry(pid, &status, WNOHANG);
      if (r != 0) return true;
      if (steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  Reaper() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      closeFd(wake_);
      wake_ = -1;
    }
  }

  // Sends what is due and gives the poll timeout until the next deadline (-1: none).
  int signalDue() {
    std::lock_guard lock(mu_);
    const auto now = steady_clock::now();
    std::optional<steady_clock::time_point> next;
    for (Entry& e : children_) {
      // The child is not reaped yet (only this thread reaps it), so its pid, and the
      // group it leads, cannot have been reused.
      if (e.termAt && now >= *e.termAt) {
        ::kill(-e.pid, SIGTERM);
        e.termAt.reset();
        e.killAt = now + e.killAfter;
      }
      if (e.killAt && now >= *e.killAt) {
        ::kill(-e.pid, SIGKILL);
        e.killAt.reset();
      }
      for (const auto& t : {e.termAt, e.killAt}) {
        if (t && (!next || *t < *next)) next = *t;
      }
    }
    if (!next) return -1;
    auto left = std::chrono::ceil<milliseconds>(*next - now);
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Entry> watched;
    for (;;) {
      const int timeout = signalDue();
      {
        std::lock_guard lock(mu_);
        watched = children_;
      }
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      for (const Entry& e : watched) fds.push_back({e.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        while (::read(wake_, &n, sizeof n) < 0 && errno == EINTR) {
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const Entry& e = watched[i - 1];
        int status = 0;
        pid_t r = waitRetry(e.pid, &status, WNOHANG);
        if (r == 0) continue;  // readable but not yet waitable; try again on the next round
        std::lock_guard lock(mu_);
        std::erase_if(children_, [&](const Entry& c) { return c.pidfd == e.pidfd; });
        closeFd(e.pidfd);
      }
    }
  }

  std::mutex mu_;
  std::vector<Entry> children_;
  int wake_ = -1;
  bool running_ = false;
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attribute objects so every way out destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsOk = false;
  bool attrOk = false;

  ~SpawnSetup() {
    if (actionsOk) posix_spawn_file_actions_destroy(&actions);
    if (attrOk) posix_spawnattr_destroy(&attr);
  }

  // `outFd` >= 0 becomes the child's stdout in place of /dev/null.
  int init(int outFd) {
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    actionsOk = true;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    attrOk = true;
    if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (outFd >= 0) {
      if (int rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1)) return rc;
    } else if (int rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0)) return rc;
    // Libraries (the HTTP server among them) open sockets without close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return rc;
    sigset_t none, all;
    sigemptyset(&none);
    // sigfillset leaves out glibc's two internal signals, and glibc's spawn then sets
    // them to SIG_IGN in the child, where the ignoring survives exec. Every bit set
    // resets them too; the child is a process of its own, so they cannot reach it
    // before exec.
    std::memset(&all, 0xff, sizeof all);
    if (int rc = posix_spawnattr_setsigmask(&attr, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all)) return rc;
    // A session of its own: no controlling terminal, and a process group of its own
    // that can be signalled as a whole.
    return posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
};

// exec takes NUL-terminated texts, so a NUL inside an argument would cut it short.
std::string withoutNul(const std::string& arg) {
  if (arg.find('\0') == std::string::npos) return arg;
  std::string out;
  out.reserve(arg.size() + 8);
  for (char c : arg) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The inherited environment with the "NAME=value" entries of `extra` in place of
// their namesakes.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& x) { return nameOf(x) == nameOf(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Detach();
    closeFd(out_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_ = std::exchange(other.out_, -1);
  }
  return *this;
}

Child::~Child() {
  Detach();
  closeFd(out_);
}

void Child::markReaped() {
  pid_ = -1;
  closeFd(pidfd_);
  pidfd_ = -1;
}

Result<void> Child::Kill(int signal) {
  if (Done()) return {};
  // Until we reap it the pid cannot be reused, so kill(2) is exact.
  if (::kill(pid_, signal) < 0 && errno != ESRCH) return Fail(Error::FromErrno("kill"));
  return {};
}

Result<void> Child::KillGroup(int signal) {
  if (Done()) return {};
  // The child leads its group and is not reaped, so the group id is still its own.
  if (::kill(-pid_, signal) < 0 && errno != ESRCH) return Fail(Error::FromErrno("kill"));
  return {};
}

Result<int> Child::Wait() {
  if (Done()) return Fail("wait: no child");
  int status = 0;
  pid_t r = waitRetry(pid_, &status, 0);
  int err = errno;
  markReaped();
  if (r < 0) return Fail(Error::FromErrno("wait", err));
  return status;
}

Result<std::optional<int>> Child::WaitFor(milliseconds limit, int wake) {
  if (Done()) return Fail("wait: no child");
  const auto deadline = steady_clock::now() + std::max(limit, milliseconds(0));
  for (;;) {
    int status = 0;
    pid_t r = waitRetry(pid_, &status, WNOHANG);
    if (r == pid_) {
      markReaped();
      return status;
    }
    if (r < 0) {
      int err = errno;
      markReaped();
      return Fail(Error::FromErrno("wait", err));
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) return std::optional<int>();
    // Without a pidfd, look again every few milliseconds.
    const auto wait = pidfd_ >= 0 ? left : std::min(left, milliseconds(5));
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};  // negative ones are passed over
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("poll"));
    if (n > 0 && (p[1].revents & POLLIN)) return std::optional<int>();
  }
}

void Child::Detach(std::optional<RunLimit> limit) {
  if (Done()) return;
  Reaper::Get().Adopt(pid_, pidfd_, limit);
  pid_ = -1;
  pidfd_ = -1;
}

Result<Child> startChild(const std::vector<std::string>& argv, bool readOutput,
                         const std::vector<std::string>& extraEnv) {
  if (argv.empty() || argv[0].empty()) return Fail("start: no program");
  if (argv[0].find('\0') != std::string::npos) return Fail("start: NUL in program name");
  std::vector<std::string> texts;
  texts.reserve(argv.size());
  for (const std::string& a : argv) texts.push_back(withoutNul(a));
  std::vector<char*> args;
  args.reserve(texts.size() + 1);
  for (std::string& a : texts) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> envTexts;
  std::vector<char*> envp;
  if (!extraEnv.empty()) {
    envTexts = mergedEnv(extraEnv);
    for (std::string& e : envTexts) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  int pipeFds[2] = {-1, -1};
  if (readOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Fail(Error::FromErrno("start " + argv[0] + ": pipe"));
  }
  SpawnSetup setup;
  if (int rc = setup.init(pipeFds[1])) {
    closeFd(pipeFds[0]);
    closeFd(pipeFds[1]);
    return Fail(Error::FromErrno("start " + argv[0], rc));
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(),
                              envp.empty() ? environ : envp.data());
  closeFd(pipeFds[1]);  // the child has its own copy; ours would keep the pipe open
  if (rc != 0) {
    closeFd(pipeFds[0]);
    return Fail(Error::FromErrno("start " + argv[0], rc));
  }
  // pidfds are close-on-exec; without one, waits fall back to polling waitpid.
  int pidfd = ::pidfd_open(pid, 0);
  return Child(pid, pidfd, pipeFds[0]);
}

Result<Child> Start(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv) {
  return startChild(argv, false, extraEnv);
}

Result<Child> StartReading(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv) {
  return startChild(argv, true, extraEnv);
}

void RunDetached(std::vector<std::string> argv, std::optional<RunLimit> limit) {
  if (auto child = Start(argv)) child->Detach(limit);
}

std::optional<std::string> ReadAllAndWait(Child& child, milliseconds limit) {
  const auto deadline = steady_clock::now() + std::max(limit, milliseconds(0));
  std::string out;
  bool complete = false;
  const int fd = child.Output();
  if (fd >= 0) {
    char buf[4096];
    for (;;) {
      auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      if (left <= milliseconds(0)) break;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        complete = got == 0;
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
  }
  // The output is closed; the child itself gets what is left of the time.
  bool ended = false;
  if (complete && !child.Done()) {
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    auto waited = child.WaitFor(std::max(left, milliseconds(0)));
    ended = waited && waited->has_value();
  }
  if (!child.Done()) {
    (void)child.KillGroup(SIGKILL);
    (void)child.Wait();
  }
  if (!complete || !ended) return std::nullopt;
  return out;
}

std::optional<std::string> FindExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  // The same default search path that posix_spawnp uses when PATH is unset.
  std::string_view path = env ? env : "/bin:/usr/bin";
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace base
