#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
// glibc 2.36's header lacks the C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// While a group whose leader is gone still has members, how often the reaper looks
// whether it has emptied (after that its id may be used again).
constexpr milliseconds kGroupPoll(500);
// How often a child without a pidfd is looked at.
constexpr milliseconds kNoPidfdPoll(50);

// waitpid with EINTR handled; the result and errno as waitpid gives them.
pid_t waitRetry(pid_t pid, int* status, int options) {
  return RetryOnEintr([&] { return ::waitpid(pid, status, options); });
}

bool groupExists(pid_t pgid) {
  return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

// The fields of /proc/PID/stat that name a process and its group.
struct ProcStat {
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start = 0;
};

std::optional<ProcStat> readProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  ProcStat s;
  // Field 3 (the state) comes first; 5 and 6 are the group and session, 22 the start time.
  for (int n = 3; n <= 22 && rest >> field; ++n) {
    if (n == 5) s.pgrp = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (n == 6) s.session = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (n == 22) {
      s.start = std::strtoull(field.c_str(), nullptr, 10);
      return s;
    }
  }
  return std::nullopt;
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// What a child needs, made ready before the fork: after it the child may call only
// what is safe in a forked copy of a threaded process.
struct Prepared {
  std::vector<std::string> texts;  // the arguments
  std::vector<char*> args;
  std::vector<std::string> envTexts;
  std::vector<char*> envp;
  std::vector<std::string> paths;  // where the program may be, in search order
  int outFd = -1;                  // the child's stdout, or -1 for /dev/null
};

// Tells the parent why the exec failed, and ends the forked child.
[[noreturn]] void failExec(int errFd, int err) {
  [[maybe_unused]] const ssize_t n = ::write(errFd, &err, sizeof err);
  ::_exit(127);
}

// The forked child: becomes the program or reports why it cannot through errFd.
[[noreturn]] void execChild(const Prepared& p, int errFd, pid_t parent, bool deathSignal) {
  auto fail = [errFd](int err) { failExec(errFd, err); };
  // Every signal at its default action; the mask, blocked by the parent around the
  // fork, is emptied last.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) == 0) continue;
    // The C library keeps a few real-time signals for itself and refuses them here,
    // but an ignored one is still inherited through exec: the kernel is asked directly.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      uint64_t mask;
    } kernelDefault{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &kernelDefault, nullptr, sizeof kernelDefault.mask);
  }
  // A session of its own: no controlling terminal, and a process group of its own
  // that can be signalled as a whole.
  if (::setsid() < 0) fail(errno);
  if (deathSignal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    // The parent may have ended before the line above: then nobody would tell us.
    if (::getppid() != parent) ::_exit(127);
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(errno);
  if (::dup2(null, 0) < 0 || ::dup2(p.outFd >= 0 ? p.outFd : null, 1) < 0 || ::dup2(null, 2) < 0) {
    fail(errno);
  }
  // Libraries (the HTTP server among them) open sockets without close-on-exec;
  // errFd has it and so closes at exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    // Descriptors this copy inherited and owns nothing of: closed by number.
    for (rlim_t fd = 3; fd < std::min<rlim_t>(top, 65536); ++fd) {
      if (static_cast<int>(fd) != errFd) ::close(static_cast<int>(fd));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const* envp = p.envp.empty() ? environ : p.envp.data();
  int err = ENOENT;
  bool denied = false;
  for (const std::string& path : p.paths) {
    ::execve(path.c_str(), p.args.data(), envp);
    err = errno;
    if (err == EACCES) denied = true;
    // As execvp: a file that is not there, or not usable, sends the search on.
    if (err != ENOENT && err != ENOTDIR && err != EACCES && err != ELOOP && err != ENAMETOOLONG &&
        err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  failExec(errFd, denied && err != ENOEXEC ? EACCES : err);
}

// The child groups of this process, the reaper that reaps detached children and
// keeps the limits, and the record of the groups for the next start. Children are
// forked on the reaper's thread, which lives as long as the process: the death
// signal the kernel sends a child is tied to the thread that forked it. The
// registry lives as long as the process: its thread is detached on purpose and
// ends with it.
class Children {
 public:
  static Children& Get() {
    static Children* children =
        new Children();  // never destroyed: the thread outlives static teardown
    return *children;
  }

  // A forked child and the read end that tells whether its exec failed.
  struct Forked {
    pid_t pid = -1;
    int err = 0;  // fork's errno when pid < 0
    UniqueFd execErr;
  };

  Forked Fork(const Prepared& p) {
    std::unique_lock lock(mu_);
    if (closing_) return {-1, ECANCELED, {}};
    if (!running_) return forkLocked(p, false);
    auto req = std::make_shared<Request>();
    req->prepared = &p;
    requests_.push_back(req);
    wake();
    spawnCv_.wait(lock, [&] { return req->done; });
    return std::move(req->result);
  }

  // Reaps the leader `pid` if it has ended (status), or says it still runs (nullopt).
  Result<std::optional<int>> ReapIfEnded(pid_t pid) {
    std::lock_guard lock(mu_);
    int status = 0;
    const pid_t r = waitRetry(pid, &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    const int err = errno;
    leaderReapedLocked(pid);
    if (r < 0) return Fail(Error::FromErrno("wait", err));
    return std::optional<int>(status);
  }

  void Adopt(pid_t pid, UniqueFd pidfd, std::optional<RunLimit> limit) {
    std::unique_lock lock(mu_);
    Group* g = findLocked(pid);
    if (g == nullptr) return;  // cannot be: every child is registered at its fork
    g->detached = true;
    g->pidfd = std::move(pidfd);
    if (limit) {
      g->termAt = steady_clock::now() + std::max(limit->term, milliseconds(0));
      g->killAfter = std::max(limit->kill, milliseconds(0));
    }
    if (running_) {
      wake();
      return;
    }
    // No reaper thread: a thread of its own waits for this child and its group.
    lock.unlock();
    try {
      std::thread([this, pid] { watchAlone(pid); }).detach();
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): nothing to undo
      // Out of threads: the child stays a zombie until the process ends.
    }
  }

  void EndAll(milliseconds grace) {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      pruneLocked();
      for (const Group& g : groups_) ::kill(-g.pgid, SIGTERM);
    }
    const auto deadline = steady_clock::now() + std::max(grace, milliseconds(0));
    for (;;) {
      {
        std::lock_guard lock(mu_);
        pruneLocked();
        if (groups_.empty()) break;
        if (steady_clock::now() >= deadline) {
          for (const Group& g : groups_) ::kill(-g.pgid, SIGKILL);
          break;
        }
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::lock_guard lock(mu_);
    if (!recordPath_.empty()) ::unlink(recordPath_.c_str());
    recordPath_.clear();
  }

  void RecordIn(const std::string& path) {
    std::lock_guard lock(mu_);
    recordPath_ = path;
    writeRecordLocked();
  }

 private:
  struct Group {
    pid_t pgid;  // the leader's pid
    uint64_t start = 0;
    bool leaderReaped = false;
    bool detached = false;  // the leader is the reaper's to reap
    UniqueFd pidfd;         // the detached leader's, while it is not reaped
    // When the next signal is due (SIGTERM, then SIGKILL), if the group has a limit.
    std::optional<steady_clock::time_point> termAt;
    milliseconds killAfter{0};
    std::optional<steady_clock::time_point> killAt;
  };
  struct Request {
    const Prepared* prepared = nullptr;
    Forked result;
    bool done = false;
  };

  Children() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return;
    // The thread takes no signal meant for the process.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::lock_guard lock(mu_);
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      wake_.reset();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void wake() {
    const uint64_t one = 1;
    RetryOnEintr([&] { return ::write(wake_.get(), &one, sizeof one); });
  }

  Group* findLocked(pid_t pgid) {
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const Group& g) { return g.pgid == pgid; });
    return it == groups_.end() ? nullptr : &*it;
  }

  Forked forkLocked(const Prepared& p, bool onReaper) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, errno, {}};
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // Kept off 0, 1 and 2, which the child fills with its own.
    if (writeEnd.get() < 3) writeEnd.reset(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3));
    if (!writeEnd) return {-1, errno, {}};
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);  // no handler of ours may run in the child
    const pid_t parent = ::getpid();
    // The death signal follows the thread that forks. Off the reaper's thread (when
    // there is none) only the main thread lives as long as the process; a child
    // forked elsewhere is told nothing then, rather than ended too soon.
    const bool deathSignal = onReaper || ::gettid() == parent;
    const pid_t pid = ::fork();
    if (pid == 0) execChild(p, writeEnd.get(), parent, deathSignal);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return {-1, err, {}};
    Group g{pid};
    g.start = readProcStat(pid).value_or(ProcStat{}).start;
    groups_.push_back(std::move(g));
    writeRecordLocked();
    return {pid, 0, std::move(readEnd)};
  }

  // After the leader is reaped: the group is forgotten once it is empty.
  void leaderReapedLocked(pid_t pgid) {
    Group* g = findLocked(pgid);
    if (g == nullptr) return;
    g->leaderReaped = true;
    g->pidfd.reset();
    if (!groupExists(pgid)) {
      std::erase_if(groups_, [&](const Group& x) { return x.pgid == pgid; });
      writeRecordLocked();
    } else if (running_) {
      wake();  // the reaper watches it from now on
    }
  }

  // Forgets the groups that are empty; a reaped leader's id is not used again while
  // its group has members, so until then the group is still the child's.
  void pruneLocked() {
    const size_t before = groups_.size();
    std::erase_if(groups_, [](const Group& g) { return g.leaderReaped && !groupExists(g.pgid); });
    if (groups_.size() != before) writeRecordLocked();
  }

  void writeRecordLocked() {
    if (recordPath_.empty()) return;
    std::string text = "boot " + bootId_ + "\n";
    for (const Group& g : groups_)
      text += std::to_string(g.pgid) + " " + std::to_string(g.start) + "\n";
    (void)WriteRecord(recordPath_, text);  // without it only a killed run leaves more behind
  }

  // Sends what is due and gives the poll timeout until the next deadline (-1: none).
  int signalDueLocked() {
    pruneLocked();
    const auto now = steady_clock::now();
    std::optional<steady_clock::time_point> next;
    auto soon = [&](steady_clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    for (Group& g : groups_) {
      // Until the group is empty its id cannot be another's, reaped leader or not.
      if (g.termAt && now >= *g.termAt) {
        ::kill(-g.pgid, SIGTERM);
        g.termAt.reset();
        g.killAt = now + g.killAfter;
      }
      if (g.killAt && now >= *g.killAt) {
        ::kill(-g.pgid, SIGKILL);
        g.killAt.reset();
      }
      for (const auto& t : {g.termAt, g.killAt}) {
        if (t) soon(*t);
      }
      if (g.leaderReaped) soon(now + kGroupPoll);
      if (g.detached && !g.leaderReaped && !g.pidfd) soon(now + kNoPidfdPoll);
    }
    if (!next) return -1;
    auto left = std::chrono::ceil<milliseconds>(*next - now);
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<pid_t> watched;
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mu_);
        for (auto& req : requests_) {
          req->result = closing_ ? Forked{-1, ECANCELED, {}} : forkLocked(*req->prepared, true);
          req->done = true;
        }
        if (!requests_.empty()) spawnCv_.notify_all();
        requests_.clear();
        // Detached leaders without a pidfd are looked at on every round.
        for (const Group& g : groups_) {
          if (g.detached && !g.leaderReaped && !g.pidfd) watched.push_back(g.pgid);
        }
        timeout = signalDueLocked();
        fds.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const Group& g : groups_) {
          if (g.detached && !g.leaderReaped && g.pidfd) {
            fds.push_back({g.pidfd.get(), POLLIN, 0});
            watched.push_back(g.pgid);
          }
        }
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(milliseconds(100));
        watched.clear();
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        RetryOnEintr([&] { return ::read(wake_.get(), &n, sizeof n); });
      }
      // Readable but not yet waitable is tried again on the next round.
      for (pid_t pid : watched) (void)ReapIfEnded(pid);
      watched.clear();
    }
  }

  // Without the reaper's thread: waits for the leader, then keeps the limit for the
  // group until it is empty.
  void watchAlone(pid_t pid) {
    for (;;) {
      bool gone = false;
      {
        std::lock_guard lock(mu_);
        Group* g = findLocked(pid);
        if (g != nullptr && !g->leaderReaped) {
          int status = 0;
          if (waitRetry(pid, &status, WNOHANG) != 0) leaderReapedLocked(pid);
        }
        pruneLocked();
        g = findLocked(pid);
        if (g == nullptr) {
          gone = true;
        } else {
          const auto now = steady_clock::now();
          if (g->termAt && now >= *g->termAt) {
            ::kill(-pid, SIGTERM);
            g->termAt.reset();
            g->killAt = now + g->killAfter;
          }
          if (g->killAt && now >= *g->killAt) {
            ::kill(-pid, SIGKILL);
            g->killAt.reset();
          }
        }
      }
      if (gone) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  std::mutex mu_;
  std::condition_variable spawnCv_;
  std::vector<Group> groups_;
  std::vector<std::shared_ptr<Request>> requests_;
  UniqueFd wake_;
  bool running_ = false;
  bool closing_ = false;
  std::string recordPath_;
  const std::string bootId_ = bootId();
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Where exec looks for a program: the name as written when it holds a "/", else
// every directory of PATH in turn.
std::vector<std::string> searchPaths(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  std::vector<std::string> paths;
  const char* env = std::getenv("PATH");
  // The same default search path that execvp uses when PATH is unset.
  std::string_view path = env ? env : "/bin:/usr/bin";
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    paths.push_back(dir.empty() ? "./" + name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return paths;
}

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

// Signals the recorded groups that are still this program's: the leader with its
// recorded start time, or, once the leader has gone, members that stayed in the
// session it made (its id is not handed out again while they are there). A pid
// that now names another process is left alone.
struct Leftover {
  pid_t pgid;
  uint64_t start;
};

bool stillOurs(const Leftover& l) {
  if (auto leader = readProcStat(l.pgid)) return leader->start == l.start;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    auto s = readProcStat(static_cast<pid_t>(pid));
    if (s && s->pgrp == l.pgid && s->session == l.pgid && s->start >= l.start) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void endLeftovers(std::vector<Leftover> left, milliseconds grace) {
  std::erase_if(left, [](const Leftover& l) { return !stillOurs(l); });
  for (const Leftover& l : left) ::kill(-l.pgid, SIGTERM);
  const auto deadline = steady_clock::now() + grace;
  while (!left.empty()) {
    std::erase_if(left, [](const Leftover& l) { return !stillOurs(l); });
    if (steady_clock::now() >= deadline) {
      for (const Leftover& l : left) ::kill(-l.pgid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::optional<uint64_t> startOfSelf() {
  static const std::optional<uint64_t> kStart = ProcessStartTime(::getpid());
  return kStart;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Detach();
    out_.reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    out_ = std::move(other.out_);
  }
  return *this;
}

Child::~Child() {
  Detach();
}

void Child::markReaped() {
  pid_ = -1;
  pidfd_.reset();
}

Result<std::optional<int>> Child::reapIfEnded() {
  auto r = Children::Get().ReapIfEnded(pid_);
  if (!r || r->has_value()) markReaped();
  return r;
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
  for (;;) {
    auto r = reapIfEnded();
    if (!r) return Fail(r.error());
    if (const std::optional<int> status = *r) return *status;
    // Reaped under the registry's lock, so the wait itself is on the pidfd.
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int timeout = pidfd_ ? -1 : static_cast<int>(kNoPidfdPoll.count());
    if (::poll(&p, pidfd_ ? 1 : 0, timeout) < 0 && errno != EINTR) {
      return Fail(Error::FromErrno("poll"));
    }
  }
}

Result<std::optional<int>> Child::WaitFor(milliseconds limit, int wake) {
  if (Done()) return Fail("wait: no child");
  const auto deadline = steady_clock::now() + std::max(limit, milliseconds(0));
  for (;;) {
    auto r = reapIfEnded();
    if (!r || r->has_value()) return r;
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) return std::optional<int>();
    // Without a pidfd, look again every few milliseconds.
    const auto wait = pidfd_ ? left : std::min(left, milliseconds(5));
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};  // negative ones are passed over
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("poll"));
    if (n > 0 && (p[1].revents & POLLIN)) return std::optional<int>();
  }
}

void Child::Detach(std::optional<RunLimit> limit) {
  if (Done()) return;
  Children::Get().Adopt(pid_, std::move(pidfd_), limit);
  pid_ = -1;
}

Result<Child> StartChild(const std::vector<std::string>& argv, bool readOutput,
                         const std::vector<std::string>& extraEnv) {
  if (argv.empty() || argv[0].empty()) return Fail("start: no program");
  if (argv[0].find('\0') != std::string::npos) return Fail("start: NUL in program name");
  Prepared p;
  p.texts.reserve(argv.size());
  for (const std::string& a : argv) p.texts.push_back(withoutNul(a));
  for (std::string& a : p.texts) p.args.push_back(a.data());
  p.args.push_back(nullptr);
  if (!extraEnv.empty()) {
    p.envTexts = mergedEnv(extraEnv);
    for (std::string& e : p.envTexts) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
  }
  p.paths = searchPaths(argv[0]);

  UniqueFd outRead, outWrite;
  if (readOutput) {
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      return Fail(Error::FromErrno("start " + argv[0] + ": pipe"));
    }
    outRead.reset(pipeFds[0]);
    outWrite.reset(pipeFds[1]);
    p.outFd = outWrite.get();
  }
  auto forked = Children::Get().Fork(p);
  outWrite.reset();  // the child has its own copy; ours would keep the pipe open
  if (forked.pid < 0) {
    if (forked.err == ECANCELED) return Fail("start " + argv[0] + ": the program is ending");
    return Fail(Error::FromErrno("start " + argv[0], forked.err));
  }
  // pidfds are close-on-exec; without one, waits fall back to polling waitpid.
  Child child(forked.pid, ::pidfd_open(forked.pid, 0), outRead.release());
  int err = 0;
  const ssize_t n = RetryOnEintr([&] { return ::read(forked.execErr.get(), &err, sizeof err); });
  if (n == static_cast<ssize_t>(sizeof err)) {
    (void)child.Wait();  // it has ended, or is about to
    return Fail(Error::FromErrno("start " + argv[0], err));
  }
  return child;
}

Result<Child> Start(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv) {
  return StartChild(argv, false, extraEnv);
}

Result<Child> StartReading(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv) {
  return StartChild(argv, true, extraEnv);
}

void RunDetached(const std::vector<std::string>& argv, std::optional<RunLimit> limit) {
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
      const int timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
      if (RetryOnEintr([&] { return ::poll(&p, 1, timeout); }) <= 0) break;
      const ssize_t got = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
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

void EndChildren(milliseconds grace) {
  Children::Get().EndAll(grace);
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  auto s = readProcStat(pid);
  if (!s) return std::nullopt;
  return s->start;
}

Result<std::string> RuntimeDir() {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg && *xdg == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
    dir = std::string(xdg) + "/lumo";
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return Fail("runtime directory: HOME is not set");
    const std::string config = std::string(home) + "/.config";
    (void)::mkdir(config.c_str(), 0700);
    (void)::mkdir((config + "/lumo").c_str(), 0700);
    dir = config + "/lumo/run";
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("runtime directory " + dir));
  }
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("runtime directory " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Fail("runtime directory " + dir + ": not a directory of ours");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Error::FromErrno("runtime directory " + dir));
  }
  return dir;
}

std::string OwnRecordName(std::string_view kind) {
  return std::string(kind) + "." + bootId() + "." + std::to_string(::getpid()) + "." +
         std::to_string(startOfSelf().value_or(0));
}

std::vector<StaleRecord> StaleRecords(const std::string& dir, std::string_view kind) {
  std::vector<StaleRecord> stale;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return stale;
  const std::string boot = bootId();
  const std::string prefix = std::string(kind) + ".";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    // "<boot id>.<pid>.<start>"; a temporary file has more after it and is skipped.
    const size_t a = name.find('.');
    const size_t b = a == std::string_view::npos ? a : name.find('.', a + 1);
    if (b == std::string_view::npos || name.find('.', b + 1) != std::string_view::npos) continue;
    const std::string pidText(name.substr(a + 1, b - a - 1)), startText(name.substr(b + 1));
    char* end = nullptr;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (pidText.empty() || *end != '\0' || pid <= 0) continue;
    const uint64_t start = std::strtoull(startText.c_str(), &end, 10);
    if (startText.empty() || *end != '\0') continue;
    const bool thisBoot = name.substr(0, a) == boot;
    if (thisBoot && ProcessStartTime(static_cast<pid_t>(pid)) == start) continue;  // still running
    stale.push_back({dir + "/" + std::string(e->d_name), thisBoot});
  }
  ::closedir(d);
  return stale;
}

Result<void> WriteRecord(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::FromErrno("write " + tmp));
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd.get(), text.data(), text.size()); });
    if (n <= 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(Error::FromErrno("write " + tmp, err));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("rename " + tmp, err));
  }
  return {};
}

void RecordChildrenIn(const std::string& dir, milliseconds grace) {
  std::vector<Leftover> left;
  for (const StaleRecord& r : StaleRecords(dir, "children")) {
    // Nothing of a run before the last boot is still there.
    if (r.thisBoot) {
      std::ifstream in(r.path);
      std::string line;
      std::getline(in, line);  // "boot <id>"
      for (long long pgid = 0, start = 0; in >> pgid >> start;) {
        if (pgid > 1) left.push_back({static_cast<pid_t>(pgid), static_cast<uint64_t>(start)});
      }
    }
    ::unlink(r.path.c_str());
  }
  endLeftovers(std::move(left), grace);
  Children::Get().RecordIn(dir + "/" + OwnRecordName("children"));
}

std::optional<std::string> FindExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  for (const std::string& candidate : searchPaths(name)) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace base
