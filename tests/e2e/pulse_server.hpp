#pragma once
// A private PulseAudio server for end-to-end tests: its own runtime directory and
// socket, one null sink whose monitor can be recorded, no exit on idle, nothing
// read from or written to the user's configuration. It is stopped by its pid.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"

extern char** environ;

namespace lumo_e2e {

// Starts argv in the background with `env` added, stdout and stderr to `logFile`.
inline pid_t SpawnBackground(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             const std::string& logFile) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('=')))))
      envStrings.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// SIGTERM, then SIGKILL if it has not ended within a few seconds; reaped either way.
inline void StopBackground(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool ended =
      PollFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

class PulseServer {
 public:
  static constexpr const char* kSink = "lumo_null";

  explicit PulseServer(const std::string& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/run/pulse");
    fs::create_directories(dir_ + "/config");
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
    // Clients never start a server of their own, whatever the system's client.conf says.
    std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
    env_ = {{"XDG_RUNTIME_DIR", dir_ + "/run"},
            {"PULSE_RUNTIME_PATH", dir_ + "/run/pulse"},
            {"PULSE_STATE_PATH", dir_ + "/state"},
            {"XDG_CONFIG_HOME", dir_ + "/config"},
            {"PULSE_CLIENTCONFIG", dir_ + "/client.conf"},
            {"PULSE_SERVER", "unix:" + dir_ + "/native"},
            {"HOME", dir_}};
    // -n: no default script, so only the two modules below; --system=false keeps a
    // root user's server a per-user one.
    pid_ = SpawnBackground(
        {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
         "--use-pid-file=no", "--disallow-exit=no", "--log-target=stderr",
         std::string("--load=module-null-sink sink_name=") + kSink,
         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native"},
        env_, dir_ + "/server.log");
    if (pid_ <= 0) {
      why_ = "pulseaudio could not be started (scripts/deps installs it)";
      return;
    }
    ready_ = PollFor([&] { return Pactl({"info"}).status == 0; }, std::chrono::seconds(20));
    if (!ready_) why_ = "pulseaudio did not answer:\n" + ReadFile(dir_ + "/server.log");
  }
  ~PulseServer() { StopBackground(pid_); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  // What a client of this server needs in its environment.
  const std::map<std::string, std::string>& Env() const { return env_; }

  e2e::CommandResult Pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = env_;
    env["LC_ALL"] = "C";
    return e2e::RunCommand(argv, env);
  }

  // The default sink's volume in percent (first channel), or -1.
  int VolumePct() const {
    const auto r = Pactl({"get-sink-volume", "@DEFAULT_SINK@"});
    const size_t slash = r.out.find('/');
    if (r.status != 0 || slash == std::string::npos) return -1;
    return std::atoi(r.out.c_str() + slash + 1);
  }
  std::string Mute() const { return Pactl({"get-sink-mute", "@DEFAULT_SINK@"}).out; }

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string why_;
};

// Records the null sink's monitor as 8 kHz mono 16-bit samples into a file.
class Recording {
 public:
  static constexpr int kRate = 8000;

  Recording(const PulseServer& server, const std::string& file) : file_(file) {
    pid_ = SpawnBackground({"sh", "-c",
                            "exec parec -d " + std::string(PulseServer::kSink) +
                                ".monitor --raw --format=s16le --channels=1 --rate=8000 "
                                "--latency-msec=50 > \"$0\"",
                            file_},
                           server.Env(), file_ + ".log");
  }
  ~Recording() { StopBackground(pid_); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Samples recorded so far.
  size_t Samples() const { return std::filesystem::file_size(file_) / 2; }

  // The root mean square of the samples [from, to), or -1 when they are not there yet.
  double Rms(size_t from, size_t to) const {
    const std::string data = ReadFile(file_);
    if (to * 2 > data.size() || from >= to) return -1;
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
      const auto lo = static_cast<uint8_t>(data[2 * i]);
      const auto hi = static_cast<uint8_t>(data[2 * i + 1]);
      const double s = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
      sum += s * s;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
  }

  // The RMS of the latest `window` samples, or -1.
  double LatestRms(size_t window) const {
    const size_t n = Samples();
    return n < window ? -1 : Rms(n - window, n);
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
};

}  // namespace lumo_e2e
