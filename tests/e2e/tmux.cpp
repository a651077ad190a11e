/*
 * Runs child processes and drives a program inside a private tmux server, so that a test can type
 * into it and read its screen. The tmux methods build a command line and pass it through Exec to
 * RunCommand, which starts the process, feeds its stdin and returns its stdout and status. Nothing
 * is cached between calls: a question about the pane starts a tmux client again, and the waits
 * repeat such questions every 50 ms. Start has to succeed before keys, captures or pane variables
 * mean anything, and the destructor ends the server and removes the temporary home.
 */
#include "e2e/tmux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// Shared by the Tmux objects of this process; together with the pid it keeps their socket names
// apart.
std::atomic<int> g_counter{0};

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, std::string_view input) {
  CommandResult result;
  if (argv.empty()) return result;

  // The environment: ours, with `env` replacing or adding entries.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!env.contains(name)) envStrings.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once the strings are complete, since a growing vector would move them
  // and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own stdin open and never see its end. The dup2 copies on 0 and 1 do not carry the flag. Stderr
  // is not redirected.
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return result;
  }
  // Feed the input and read the output together, so that neither pipe fills up.
  std::thread feeder([fd = in[1], input] {
    // A write may take only part of the text, so the rest is offered again. Closing the descriptor
    // afterwards is what gives the child end of file, even for empty input.
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  char buf[4096];
  // Reads up to end of file before waiting for the child; waiting first could hang on a child
  // blocked by a full pipe.
  while (true) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  feeder.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<pid_t> ChildPids(pid_t pid) {
  std::vector<pid_t> kids;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t kid;
  while (children >> kid) kids.push_back(kid);
  if (!kids.empty()) return kids;
  // Without /proc/.../children: look at every process's parent.
  DIR* dir = ::opendir("/proc");
  if (!dir) return kids;
  while (dirent* e = ::readdir(dir)) {
    // Names that are not numbers, such as "self", give 0 and are skipped.
    const pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    // The process may have ended since its directory entry was read.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or parentheses, so parsing
    // starts after the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) kids.push_back(p);
  }
  ::closedir(dir);
  return kids;
}

Tmux::Tmux() {
  socket_ = "lumo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
  std::string dir = (std::filesystem::temp_directory_path() / "lumo-e2e-home-XXXXXX").string();
  // mkdtemp fills in the X's in place. If it fails, home_ stays empty and Start refuses to run.
  if (::mkdtemp(dir.data()) != nullptr) home_ = dir;
}

Tmux::~Tmux() {
  if (started_) {
    Exec({"kill-server"});
    // The server leaves its socket behind.
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  }
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

CommandResult Tmux::Exec(std::vector<std::string> args, std::string_view input) const {
  // A socket name of its own and an empty configuration keep the user's tmux server and settings
  // out of the tests.
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
  return RunCommand(args, {{"HOME", home_}}, input);
}

bool Tmux::Start(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, int width, int height) {
  if (home_.empty() || argv.empty()) return false;
  // One invocation carries all three commands, with remain-on-exit set before the session exists,
  // so that even a program that ends at once leaves its pane and status readable.
  std::vector<std::string> args = {
      "start-server",
      ";",
      "set-option",
      "-g",
      "remain-on-exit",
      "on",
      ";",
      "new-session",
      "-d",
      "-s",
      "e2e",
      "-x",
      std::to_string(width),
      "-y",
      std::to_string(height),
      "-e",
      "HOME=" + home_,
  };
  for (const auto& [k, v] : env) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  args.insert(args.end(), argv.begin(), argv.end());
  // Set before the attempt, so that the destructor also stops a server left by a start that failed
  // halfway.
  started_ = true;
  if (Exec(args).status != 0) return false;
  socketPath_ = PaneVar("#{socket_path}");
  return PanePid() > 0;
}

void Tmux::SendKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> args = {"send-keys", "-t", "e2e"};
  args.insert(args.end(), keys.begin(), keys.end());
  Exec(args);
}

void Tmux::SendText(std::string_view text) const {
  // With -l the text is typed literally: "Enter" arrives as five letters, not as the key.
  Exec({"send-keys", "-t", "e2e", "-l", std::string(text)});
}

void Tmux::Paste(std::string_view text) const {
  // The text travels through stdin into a named buffer; pasting with -p adds bracketed-paste marks
  // if the program asked for them, and -d drops the buffer afterwards.
  Exec({"load-buffer", "-b", "e2e-paste", "-"}, text);
  Exec({"paste-buffer", "-p", "-d", "-b", "e2e-paste", "-t", "e2e"});
}

void Tmux::Resize(int width, int height) const {
  Exec({"resize-window", "-t", "e2e", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string Tmux::Capture() const {
  // -J joins lines that the terminal wrapped, so a search can find text running across the edge.
  return Exec({"capture-pane", "-p", "-J", "-t", "e2e"}).out;
}

std::string Tmux::CaptureEscapes() const {
  return Exec({"capture-pane", "-p", "-e", "-t", "e2e"}).out;
}

bool Tmux::WaitFor(const std::function<bool(const std::string&)>& pred, Duration limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The screen is tested before the clock, so even a zero limit gets one look.
    if (pred(Capture())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Tmux::WaitFor(std::string_view text, Duration limit) const {
  return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

std::string Tmux::PaneVar(std::string_view format) const {
  std::string out = Exec({"display-message", "-p", "-t", "e2e", std::string(format)}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

pid_t Tmux::PanePid() const {
  // Empty or non-numeric output becomes 0, which Start treats as failure.
  return std::atoi(PaneVar("#{pane_pid}").c_str());
}

std::optional<int> Tmux::WaitExit(Duration limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Relies on remain-on-exit from Start: the dead pane stays and can still be asked for its
    // status.
    if (PaneVar("#{pane_dead}") == "1") return std::atoi(PaneVar("#{pane_dead_status}").c_str());
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace e2e
