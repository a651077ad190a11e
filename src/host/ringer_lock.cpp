#include "host/ringer_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

namespace host {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a contended lock is tried again, and its file read again, before the answer
// stands. A holder writes its name right after it takes the lock, and a Holder() look
// holds it shared for an instant; both are over well within this.
constexpr milliseconds kGrace{100};
constexpr milliseconds kRetryEvery{5};

bool alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Opens the lock file as a regular file of its own: never through a symbolic link, and
// without blocking on a FIFO put in its place.
base::Result<base::UniqueFd> openLockFile(const std::string& path, bool create) {
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  base::UniqueFd fd(base::RetryOnEintr([&] { return ::open(path.c_str(), flags, 0600); }));
  if (!fd) {
    base::Error e = base::Error::FromErrno("open lock file " + path);
    if (errno == ENOENT) e = base::Error(e.message(), base::Error::Code::NotFound);
    return base::Fail(e);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) return base::Fail("lock file " + path + " is not a regular file");
  // One made by hand or by an older umask is brought to the mode we create it with.
  if (create && (st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  return fd;
}

// The holder named by the file's first line ("PID KIND"); pid 0 when it names none.
LockHolder readName(int fd) {
  char buf[64];
  const ssize_t n = base::RetryOnEintr([&] { return ::pread(fd, buf, sizeof buf, 0); });
  LockHolder holder;
  if (n <= 0) return holder;
  std::string_view text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  const size_t blank = text.find(' ');
  const std::string_view pidText = text.substr(0, blank);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  if (ec != std::errc() || end != pidText.data() + pidText.size() || pid <= 0) return holder;
  holder.pid = pid;
  if (blank != std::string_view::npos) {
    const std::string_view kind = text.substr(blank + 1);
    for (RingerKind k : {RingerKind::Host, RingerKind::Service}) {
      if (kind == RingerKindText(k)) holder.kind = k;
    }
  }
  return holder;
}

// The name of the process that holds the lock: read again for a moment while the file
// names no live process, since a new holder may not have written its name yet. After
// that, what the file says stands.
LockHolder readHolder(int fd) {
  const auto deadline = steady_clock::now() + kGrace;
  for (;;) {
    LockHolder holder = readName(fd);
    if (alive(holder.pid) || steady_clock::now() >= deadline) return holder;
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace

std::string_view RingerKindText(RingerKind kind) {
  return kind == RingerKind::Service ? "service" : "host";
}

std::string RingerLock::LockPath(const std::string& dbPath) {
  return dbPath + ".lock";
}

RingerLock::~RingerLock() {
  letGo();
}

RingerLock& RingerLock::operator=(RingerLock&& other) noexcept {
  if (this != &other) {
    letGo();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void RingerLock::letGo() {
  if (!fd_) return;
  // Emptied first, so that no reader takes the name of a process that no longer serves.
  (void)::ftruncate(fd_.get(), 0);
  fd_.reset();
}

base::Result<RingerLock> RingerLock::Acquire(const std::string& dbPath, RingerKind kind) {
  const std::string path = LockPath(dbPath);
  auto fd = openLockFile(path, true);
  if (!fd) return base::Fail(fd.error());
  const auto deadline = steady_clock::now() + kGrace;
  for (;;) {
    if (base::RetryOnEintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0) break;
    if (errno != EWOULDBLOCK) return base::Fail(base::Error::FromErrno("lock " + path));
    // A Holder() look holds it shared for an instant: try again before giving up.
    if (steady_clock::now() >= deadline) {
      const LockHolder holder = readHolder(fd->get());
      std::string message = "another lumo host already serves " + dbPath;
      if (holder.pid > 0) message += " (pid " + std::to_string(holder.pid) + ")";
      return base::Fail(base::Error(message, base::Error::Code::Busy));
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  // Written over the old text and then cut to length, so that a reader never sees an empty
  // file from a live holder; the name is one short write.
  const std::string name =
      std::to_string(::getpid()) + " " + std::string(RingerKindText(kind)) + "\n";
  const ssize_t n =
      base::RetryOnEintr([&] { return ::pwrite(fd->get(), name.data(), name.size(), 0); });
  if (n != static_cast<ssize_t>(name.size()) ||
      ::ftruncate(fd->get(), static_cast<off_t>(name.size())) != 0) {
    return base::Fail(base::Error::FromErrno("write lock file " + path));
  }
  return RingerLock(std::move(*fd));
}

base::Result<std::optional<LockHolder>> RingerLock::Holder(const std::string& dbPath) {
  const std::string path = LockPath(dbPath);
  auto fd = openLockFile(path, false);
  if (!fd) {
    if (fd.error().code() == base::Error::Code::NotFound) return std::optional<LockHolder>();
    return base::Fail(fd.error());
  }
  // A shared lock is had only when nobody holds the exclusive one; it is let go at once.
  if (base::RetryOnEintr([&] { return ::flock(fd->get(), LOCK_SH | LOCK_NB); }) == 0) {
    (void)::flock(fd->get(), LOCK_UN);
    return std::optional<LockHolder>();
  }
  if (errno != EWOULDBLOCK) return base::Fail(base::Error::FromErrno("lock " + path));
  return std::optional<LockHolder>(readHolder(fd->get()));
}

}  // namespace host
