// What a child process costs: starting and reaping one, and a whole playback
// started and stopped (the UI thread waits for Stop on dismiss and snooze).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "base/signal.hpp"
#include "player/player.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary directory with a fake "paplay" that plays until killed, first on PATH.
class FakeAudio {
 public:
  FakeAudio() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::ofstream(dir_ / "paplay") << "#!/bin/sh\nexec sleep 1000\n";
    ::chmod((dir_ / "paplay").c_str(), 0755);
    std::ofstream(dir_ / "sound.wav") << "";
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeAudio() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Sound() const { return (dir_ / "sound.wav").string(); }

 private:
  fs::path dir_;
  std::string oldPath_;
};

void BM_StartAndWait(benchmark::State& state) {
  for (auto _ : state) {
    auto child = base::Start({"true"});
    if (!child) {
      state.SkipWithError("cannot start true");
      break;
    }
    benchmark::DoNotOptimize(child->Wait());
  }
}
BENCHMARK(BM_StartAndWait)->Unit(benchmark::kMicrosecond);

void BM_FindExecutable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::FindExecutable("no-such-program"));
}
BENCHMARK(BM_FindExecutable)->Unit(benchmark::kMicrosecond);

// Stop alone, once the audio program is running: kill, reap, join.
void BM_StopPlayback(benchmark::State& state) {
  FakeAudio audio;
  player::Player p([] {});
  for (auto _ : state) {
    state.PauseTiming();
    p.PlayLoopWithCrescendo(audio.Sound(), {});
    // Let the loop reach its wait on the process.
    usleep(20000);
    state.ResumeTiming();
    p.Stop();
  }
}
BENCHMARK(BM_StopPlayback)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
