#pragma once
// Child processes started straight from an argument vector, never through a shell.
//
// A child starts with stdin, stdout and stderr on /dev/null (stdout may be a pipe
// the parent reads instead), no other descriptor inherited, an empty signal mask
// and every signal at its default action. It leads a session and process group of
// its own, so it has no controlling terminal and nothing it starts can write onto
// ours through /dev/tty. Every child is reaped: by Wait/WaitFor, or by a
// background reaper once it is detached (explicitly, or when its Child goes out of
// scope unreaped). A limit holds for the whole group: what the child started is
// ended at the child's deadline too, even when the child itself has already gone.
//
// Children are started from the reaper's thread, which lives as long as the
// process, with PR_SET_PDEATHSIG (SIGTERM): the kernel sends it when the thread
// that forked ends, so they hear of it when the process ends, even by SIGKILL.
// Every group is known until it is empty, so that the way out (EndChildren) can
// end what is still running, and a killed process's groups can be ended by the
// next one (RecordChildrenIn).
//
// A Child is used from one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace base {

// A limit on a detached child's run: at `term` after it is detached its process group
// gets SIGTERM, and SIGKILL `kill` later if it is still there.
struct RunLimit {
  std::chrono::milliseconds term;
  std::chrono::milliseconds kill;
};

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
  // The same to the child's whole process group (what it started too).
  Result<void> KillGroup(int signal);

  // The read end of the child's stdout when it was started by StartReading, else -1.
  // Owned by the Child: closed with it.
  int Output() const { return out_.get(); }

  // Blocks until the child ends and reaps it; gives its wait status.
  Result<int> Wait();

  // Waits at most the limit: the wait status once the child has ended (and is reaped),
  // nullopt while it still runs. A readable `wake` descriptor (see Signal::Fd) ends
  // the wait early, also with nullopt.
  Result<std::optional<int>> WaitFor(std::chrono::milliseconds limit, int wake = -1);

  // Hands the child to the background reaper, which ends it when it outlives
  // `limit`; this Child is empty afterwards.
  void Detach(std::optional<RunLimit> limit = std::nullopt);

 private:
  friend Result<Child> StartChild(const std::vector<std::string>& argv, bool readOutput,
                                  const std::vector<std::string>& extraEnv);
  Child(pid_t pid, int pidfd, int out) : pid_(pid), pidfd_(pidfd), out_(out) {}
  // Reaps the child if it has ended; gives its status then.
  Result<std::optional<int>> reapIfEnded();
  void markReaped();

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // none when the kernel gave none; waits then poll waitpid
  UniqueFd out_;
};

// Starts argv[0] (looked up on PATH when it has no "/", used as written otherwise)
// with the arguments as given, except that a NUL byte inside an argument, which
// exec cannot pass, arrives as U+FFFD. A program name holding a NUL is refused.
// `extraEnv` holds "NAME=value" entries that override the inherited environment.
Result<Child> Start(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv = {});

// Start, with the child's stdout on a pipe whose read end is Child::Output().
Result<Child> StartReading(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv = {});

// Starts a program and never waits for it; it is reaped in the background, and
// ended when it outlives `limit`. Failures to start are ignored.
void RunDetached(const std::vector<std::string>& argv,
                 std::optional<RunLimit> limit = std::nullopt);

// Reads the child's output until it closes it or `limit` has passed, then reaps
// the child, killing its group first when it still runs. Gives the output, or
// nothing when the child ran out of time or could not be read.
std::optional<std::string> ReadAllAndWait(Child& child, std::chrono::milliseconds limit);

// The way out: from here on no child starts; every group still running gets
// SIGTERM, and SIGKILL once `grace` has passed if it has not ended by then. The
// record kept by RecordChildrenIn goes. Returns once every group has ended or been
// sent SIGKILL. Safe to call more than once.
void EndChildren(std::chrono::milliseconds grace);

// A process's start time as field 22 of /proc/PID/stat gives it (clock ticks after
// boot), or nothing when there is no such process. Together with the pid it names
// one process: a pid used again has another start time.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// The directory where a running program keeps what the next start must clean up
// after it if it is killed: $XDG_RUNTIME_DIR/lumo when that is a private directory,
// else ~/.config/lumo/run. Made with mode 0700, and refused when someone else
// owns it or may enter it.
Result<std::string> RuntimeDir();

// A record that this process keeps in a runtime directory is named
// "<kind>.<boot id>.<pid>.<start time>", so that the next start can tell whether
// the process that wrote it is still running.
std::string OwnRecordName(std::string_view kind);
struct StaleRecord {
  std::string path;
  bool thisBoot = false;  // written since the machine last started
};
// The records of `kind` in `dir` whose writers have ended (killed: a process that
// ends by a way out removes its own).
std::vector<StaleRecord> StaleRecords(const std::string& dir, std::string_view kind);
// Writes `text` to `path` as a whole (a new file renamed over the old), mode 0600.
Result<void> WriteRecord(const std::string& path, std::string_view text);

// Ends the child groups that a killed process of this program recorded in `dir`
// (SIGTERM, SIGKILL after `grace`), identified by pid and start time so that a pid
// used again is never hit; then keeps this process's own groups recorded there.
void RecordChildrenIn(const std::string& dir,
                      std::chrono::milliseconds grace = std::chrono::seconds(2));

// The path of an executable regular file named `name`: looked up on PATH, or
// checked as written when the name holds a "/".
std::optional<std::string> FindExecutable(const std::string& name);

}  // namespace base
