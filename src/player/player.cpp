#include "player/player.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace player {
namespace {

using std::chrono::milliseconds;

// How often a playing loop looks whether its process has ended when the stop
// signal has no descriptor to wait on; with one, both are waited for together.
constexpr milliseconds kExitPoll(20);
// With the descriptor, one wait lasts at most this long before it is begun again.
constexpr milliseconds kLongWait(std::chrono::hours(1));

struct AudioProgramRow {
  const char* name;
  std::vector<std::string> args;
};

const std::vector<AudioProgramRow>& audioPrograms() {
  static const std::vector<AudioProgramRow> kRows = {
      {"paplay", {}},
      {"aplay", {}},
      {"mpv", {"--no-video", "--no-terminal"}},
      {"ffplay", {"-nodisp", "-autoexit"}},
  };
  return kRows;
}

void writeBel() {
  base::RetryOnEintr([] { return ::write(STDOUT_FILENO, "\a", 1); });
}

struct RaiseOnExit {
  base::SignalPtr signal;
  ~RaiseOnExit() { signal->Raise(); }
};

// Runs `fn` on a new thread; when no thread can be had, the work is skipped and its
// done signal raised so that Stop does not wait for it.
template <class Fn>
std::thread startThread(const base::SignalPtr& done, Fn fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    done->Raise();
    return {};
  }
}

void finish(const base::SignalPtr& stop, const base::SignalPtr& done, std::thread thread) {
  if (stop) stop->Raise();
  if (done) done->Wait();
  if (thread.joinable()) thread.join();
}

}  // namespace

struct Player::Bell {
  std::mutex mu;
  std::function<void()> fn;

  void Ring() {
    std::lock_guard lock(mu);
    if (!fn) {
      writeBel();
      return;
    }
    try {
      fn();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a bell that fails is only less noise
    }
  }
};

std::vector<std::string> DefaultSoundFiles() {
  return {
      "/usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga",
      "/usr/share/sounds/gnome/default/alerts/bark.ogg",
      "/usr/share/sounds/sound-icons/trumpet-12.wav",
  };
}

std::vector<std::string> AudioProgram::Argv(const std::string& file) const {
  std::vector<std::string> argv;
  argv.reserve(Args.size() + 2);
  argv.push_back(Name);
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back(file.starts_with("-") ? "./" + file : file);
  return argv;
}

bool SoundReadable(const std::string& path) {
  // A path with a NUL names no file.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st;
  return ::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> resolveSound(const std::string& soundPath,
                                        const std::vector<std::string>& builtinFiles) {
  if (soundPath.empty() || soundPath == "default") {
    for (const std::string& f : builtinFiles) {
      if (SoundReadable(f)) return f;
    }
    return std::nullopt;
  }
  // A file no program could read would only mean silence: the bell rings instead.
  if (SoundReadable(soundPath)) return soundPath;
  return std::nullopt;
}

std::optional<AudioProgram> findPlayer() {
  for (const AudioProgramRow& row : audioPrograms()) {
    if (base::FindExecutable(row.name)) return AudioProgram{row.name, row.args};
  }
  return std::nullopt;
}

void audioLoop(const AudioProgram& program, const std::string& file, const base::SignalPtr& stop,
               base::SignalPtr done, milliseconds gap) {
  RaiseOnExit raiseDone{std::move(done)};
  const std::vector<std::string> argv = program.Argv(file);
  const int stopFd = stop->Fd();
  for (;;) {
    if (stop->Raised()) return;
    auto child = base::Start(argv);
    if (!child) return;
    for (;;) {
      auto waited =
          stopFd >= 0 ? child->WaitFor(kLongWait, stopFd) : child->WaitFor(milliseconds(0));
      if (!waited || *waited) break;
      if (stopFd >= 0 ? stop->Raised() : stop->WaitFor(kExitPoll)) {
        (void)child->KillGroup(SIGKILL);
        (void)child->Wait();
        return;
      }
    }
    if (stop->WaitFor(gap)) return;
  }
}

void bellLoop(const std::function<void()>& ring, milliseconds period, const base::SignalPtr& stop,
              base::SignalPtr done) {
  RaiseOnExit raiseDone{std::move(done)};
  period = std::max(period, milliseconds(1));
  auto next = std::chrono::steady_clock::now() + period;
  ring();
  while (!stop->WaitUntil(next)) {
    ring();
    next += period;
    // After a long stall, keep to the period from now instead of ringing to catch up.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period;
  }
}

Player::Player(std::function<void()> bell, Timings timings, std::vector<std::string> soundFiles)
    : bell_(std::make_shared<Bell>()), timings_(timings), soundFiles_(std::move(soundFiles)) {
  bell_->fn = std::move(bell);
}

Player::~Player() {
  Player::Finish();
}

void Player::SetBell(std::function<void()> bell) {
  std::lock_guard lock(bell_->mu);
  bell_->fn = std::move(bell);
}

namespace {

// Reads the sink before the rise, records what it will give back (in `recordPath`,
// when given), unmutes it, runs the rise, and after the stop gives back what it
// changed. Runs after `previous` has given back its own.
void volumeTask(const CrescendoConfig& config, const base::SignalPtr& stop, std::thread previous,
                const PlayerTimings& timings, const std::string& recordPath) {
  if (previous.joinable()) previous.join();
  if (stop->Raised()) return;  // stopped before it began: nothing was changed
  const auto limit = timings.VolumeCommandLimit;
  const auto volume = ReadSinkVolume(limit);
  const auto muted = ReadSinkMute(limit);
  const bool unmute = muted.value_or(false);
  // Unreadable values are not set back; neither is a volume the rise never touched.
  const bool setBack = volume && CrescendoSetsVolume(config);
  bool recorded = false;
  if (!recordPath.empty() && (setBack || unmute)) {
    // By name: the default sink may be another one by the time it is given back.
    if (auto sink = ReadDefaultSinkName(limit)) {
      const VolumeRecord record{*sink, setBack ? volume->Raw : std::vector<int64_t>{}, unmute};
      recorded = base::WriteRecord(recordPath, FormatVolumeRecord(record)).has_value();
    }
  }
  if (unmute) SetSinkMute(false, limit);
  crescendoLoop(config, stop, base::Signal::Make(), timings.CrescendoStep, limit);
  stop->Wait();
  if (setBack) SetSinkVolume(*volume, limit);
  if (unmute) SetSinkMute(true, limit);
  if (recorded) ::unlink(recordPath.c_str());
}

}  // namespace

void Player::PlayLoopWithCrescendo(const std::string& soundPath, const CrescendoConfig& config) {
  std::lock_guard calls(callMu_);
  stopLocked();

  auto stop = base::Signal::Make();
  auto done = base::Signal::Make();
  {
    std::lock_guard lock(mu_);
    stopCh_ = stop;
    doneCh_ = done;
  }

  if (config.Enabled && config.DurationS > 0 && base::FindExecutable("pactl")) {
    auto crescStop = base::Signal::Make();
    std::lock_guard lock(mu_);
    // The new thread owns the previous one from here on; if it cannot start, the
    // previous one stays ours and no crescendo runs.
    auto previous = std::make_shared<std::thread>(std::move(volumeThread_));
    const std::string recordPath =
        recordDir_.empty() ? "" : recordDir_ + "/" + base::OwnRecordName("volume");
    try {
      volumeThread_ = std::thread([config, crescStop, previous, timings = timings_, recordPath] {
        volumeTask(config, crescStop, std::move(*previous), timings, recordPath);
      });
      crescStopCh_ = crescStop;
    } catch (const std::system_error&) {
      volumeThread_ = std::move(*previous);
    }
  }

  const auto ring = [bell = bell_] { bell->Ring(); };
  std::thread t;
  std::optional<AudioProgram> program;
  const auto file = resolveSound(soundPath, soundFiles_);
  if (file) program = findPlayer();
  if (file && program) {
    t = startThread(done, [program = *program, file = *file, stop, done, gap = timings_.Gap] {
      audioLoop(program, file, stop, done, gap);
    });
  } else {
    // No file, or nothing to play it with: the bell until the alarm ends.
    t = startThread(done, [ring, stop, done, period = timings_.BellPeriod] {
      bellLoop(ring, period, stop, done);
    });
  }
  std::lock_guard lock(mu_);
  playThread_ = std::move(t);
}

void Player::KeepVolumeRecordIn(const std::string& dir) {
  std::lock_guard calls(callMu_);
  std::lock_guard lock(mu_);
  recordDir_ = dir;
  auto previous = std::make_shared<std::thread>(std::move(volumeThread_));
  try {
    volumeThread_ = std::thread([dir, previous, limit = timings_.VolumeCommandLimit] {
      if (previous->joinable()) previous->join();
      GiveBackLeftVolume(dir, limit);
    });
  } catch (const std::system_error&) {
    volumeThread_ = std::move(*previous);  // nothing given back this time
  }
}

void Player::Stop() {
  std::lock_guard calls(callMu_);
  stopLocked();
}

void Player::Finish() {
  std::lock_guard calls(callMu_);
  stopLocked();
  std::thread volume;
  {
    std::lock_guard lock(mu_);
    volume = std::move(volumeThread_);
  }
  if (volume.joinable()) volume.join();
}

void Player::stopLocked() {
  base::SignalPtr stop, done, crescStop;
  std::thread playThread;
  {
    std::lock_guard lock(mu_);
    stop = std::exchange(stopCh_, nullptr);
    done = std::exchange(doneCh_, nullptr);
    crescStop = std::exchange(crescStopCh_, nullptr);
    playThread = std::move(playThread_);
  }
  // The crescendo first, so the volume stops rising before the sound ends. Its
  // thread finishes (and gives the volume back) on its own.
  if (crescStop) crescStop->Raise();
  finish(stop, done, std::move(playThread));
}

}  // namespace player
