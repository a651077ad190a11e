#pragma once
// The alarm sound player: plays a sound file in a loop through the first audio
// program found on PATH, or rings the bell every two seconds when there is no
// file or nothing to play it with, optionally with the volume crescendo beside it.
// Starting returns at once; Stop returns when the sound has ended and its process
// is reaped. The crescendo's volume work (reading the sink's volume and mute
// state first, giving them back after the stop) runs on a thread of its own that
// Stop never waits for, so a hanging sound server cannot hold up the caller;
// Finish waits for it too. Failures are never reported: they only make less noise.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.hpp"
#include "player/crescendo.hpp"

namespace player {

// The built-in files tried, in order, for the sound "default".
std::vector<std::string> DefaultSoundFiles();

// An audio program and the arguments it is given before the file.
struct AudioProgram {
  std::string Name;
  std::vector<std::string> Args;

  // The whole argument vector for a file. A file that begins with "-" is passed
  // as "./-..." so the program never reads it as an option.
  std::vector<std::string> Argv(const std::string& file) const;
};

// Whether a sound file can be opened for reading (a directory cannot be played).
bool SoundReadable(const std::string& path);

// The file to play for a sound path ("default" and "" mean the first built-in
// file that can be read), or nothing.
std::optional<std::string> resolveSound(const std::string& soundPath,
                                        const std::vector<std::string>& builtinFiles);

// The first of paplay, aplay, mpv, ffplay found on PATH, looked up afresh each time.
std::optional<AudioProgram> findPlayer();

// Plays the file back to back with `gap` between plays until stopped; the process
// is killed and reaped on stop. Raises `done` when it ends.
void audioLoop(const AudioProgram& program, const std::string& file, const base::SignalPtr& stop,
               base::SignalPtr done, std::chrono::milliseconds gap);

// Rings at once and then every `period` until stopped. Raises `done` when it ends.
void bellLoop(const std::function<void()>& ring, std::chrono::milliseconds period,
              const base::SignalPtr& stop, base::SignalPtr done);

// Declared outside Player so that its defaults can serve as a default argument.
struct PlayerTimings {
  std::chrono::milliseconds CrescendoStep = std::chrono::seconds(1);
  std::chrono::milliseconds BellPeriod = std::chrono::seconds(2);
  std::chrono::milliseconds Gap = std::chrono::milliseconds(300);  // between two plays
  std::chrono::milliseconds VolumeCommandLimit = kVolumeCommandLimit;
};

class Player {
 public:
  using Timings = PlayerTimings;

  // An empty bell writes BEL to standard output.
  explicit Player(std::function<void()> bell = {}, Timings timings = {},
                  std::vector<std::string> soundFiles = DefaultSoundFiles());
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  virtual ~Player();

  // Ends any playback, then starts the new one in the background and returns.
  virtual void PlayLoopWithCrescendo(const std::string& soundPath, const CrescendoConfig& config);
  // Ends playback and crescendo; returns when the sound has ended. The volume is
  // given back in the background. Safe at any time.
  virtual void Stop();
  // Stop, then wait until the volume has been given back. For the way out.
  virtual void Finish();

  void PlayLoop(const std::string& soundPath) { PlayLoopWithCrescendo(soundPath, {}); }

  // Takes effect at once, also for a bell loop that is running: after it returns the
  // old bell is never called again.
  void SetBell(std::function<void()> bell);

  // Gives back, on the volume thread and before any rise, the volume and mute that
  // a killed lumo recorded in the runtime directory `dir`; from then on each rise
  // records there what it will give back (see VolumeRecord). Called before the
  // first firing.
  void KeepVolumeRecordIn(const std::string& dir);

 private:
  struct Bell;
  void stopLocked();

  const std::shared_ptr<Bell> bell_;
  const Timings timings_;
  const std::vector<std::string> soundFiles_;

  // Serialises starts and stops made from more than one thread; held while Stop waits.
  std::mutex callMu_;
  std::mutex mu_;  // guards the signals and threads below; never held while waiting
  base::SignalPtr stopCh_;
  base::SignalPtr doneCh_;
  base::SignalPtr crescStopCh_;
  std::thread playThread_;
  std::string recordDir_;  // where the rises record what they give back; empty: nowhere
  // The newest volume thread; each one joins its predecessor before it reads the
  // sink, so that it never reads a level an earlier crescendo left behind.
  std::thread volumeThread_;
};

}  // namespace player
