#pragma once
// Drives a program in a real terminal for end-to-end tests: tmux on a private
// socket with no configuration, a throw-away HOME, one pane of a given size.
// Everything it starts ends when the Tmux object is destroyed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program could not run or was killed
  std::string out;  // standard output
};

// Runs a program directly (no shell) with extra environment variables and the
// given standard input; waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::string_view input = {});

// The processes whose parent is `pid`.
std::vector<pid_t> ChildPids(pid_t pid);

class Tmux {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kWait{10000};

  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // The throw-away home directory; it is the HOME of tmux and of the pane.
  const std::string& Home() const { return home_; }

  // Starts argv in a new pane of width x height cells, with HOME and `env` set.
  // The pane stays after its program ends, so that its exit status can be read.
  bool Start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {}, int width = 80, int height = 24);

  // Key names as tmux knows them: "Enter", "Tab", "BTab", "Up", "Escape", "M-j", "C-u".
  void SendKeys(const std::vector<std::string>& keys) const;
  // Text typed as it is.
  void SendText(std::string_view text) const;
  // Pastes text through a tmux buffer, bracketed when the program asked for it.
  void Paste(std::string_view text) const;
  void Resize(int width, int height) const;

  // The screen as text (wrapped lines joined), and with its escape sequences.
  std::string Capture() const;
  std::string CaptureEscapes() const;

  // Polls the screen every 50 ms until it holds, or the time runs out.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, Duration limit = kWait) const;
  bool WaitFor(std::string_view text, Duration limit = kWait) const;

  // A tmux format of the pane, such as "#{alternate_on}".
  std::string PaneVar(std::string_view format) const;
  pid_t PanePid() const;
  // The exit status of the pane's program once it has ended; nullopt on time-out.
  std::optional<int> WaitExit(Duration limit = kWait) const;

 private:
  CommandResult Exec(std::vector<std::string> args, std::string_view input = {}) const;

  std::string socket_;
  std::string socketPath_;
  std::string home_;
  bool started_ = false;
};

}  // namespace e2e
