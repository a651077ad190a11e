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
// pidfds and reaps each as it ends. The reaper lives as long as the process:
// its thread is detached on purpose and ends with it.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper =
        new Reaper();  // never destroyed: the thread may outlive static teardown
    return *reaper;
  }

  void Adopt(pid_t pid, int pidfd) {
    if (pidfd >= 0 && running_) {
      {
        std::lock_guard lock(mu_);
        children_.push_back({pid, pidfd});
      }
      uint64_t one = 1;
      while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      return;
    }
    // No pidfd or no reaper thread: a thread of its own waits for this child.
    closeFd(pidfd);
    try {
      std::thread([pid] {
        int status = 0;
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
  };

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

  void run() {
    std::vector<pollfd> fds;
    std::vector<Entry> watched;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        watched = children_;
      }
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      for (const Entry& e : watched) fds.push_back({e.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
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

  int init() {
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    actionsOk = true;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    attrOk = true;
    if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) return rc;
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
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
};

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Detach();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

Child::~Child() {
  Detach();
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

Result<int> Child::Wait() {
  if (Done()) return Fail("wait: no child");
  int status = 0;
  pid_t r = waitRetry(pid_, &status, 0);
  int err = errno;
  markReaped();
  if (r < 0) return Fail(Error::FromErrno("wait", err));
  return status;
}

Result<std::optional<int>> Child::WaitFor(milliseconds limit) {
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
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("poll"));
    } else {
      // Without a pidfd, look again every few milliseconds.
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
  }
}

void Child::Detach() {
  if (Done()) return;
  Reaper::Get().Adopt(pid_, pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

Result<Child> Start(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("start: no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return Fail("start " + argv[0] + ": NUL in argument");
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.init()) return Fail(Error::FromErrno("start " + argv[0], rc));
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)) {
    return Fail(Error::FromErrno("start " + argv[0], rc));
  }
  // pidfds are close-on-exec; without one, waits fall back to polling waitpid.
  int pidfd = ::pidfd_open(pid, 0);
  return Child(pid, pidfd);
}

void RunDetached(std::vector<std::string> argv) {
  if (auto child = Start(argv)) child->Detach();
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
