// The real API with a table of alarms (ten unless told), for bench/api.sh: on a
// temporary SQLite store, or with "memory" on a plain in-memory store, which
// shows the HTTP layer alone. Usage: api_bench_host PORT [sqlite|memory] [COUNT];
// serves on 127.0.0.1 until SIGTERM or SIGINT, then removes its temporary directory.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_listener.hpp"
#include "api/routes.hpp"
#include "db/store.hpp"
#include "support/memory_store.hpp"

namespace {

// The tests' in-memory store, without its record of calls: a load test makes millions.
class UnrecordedStore final : public lumo_test::MemoryStore {
 public:
  UnrecordedStore() { StampTimes(); }
  base::Result<std::vector<db::Alarm>> ListAlarms() override {
    return forget(MemoryStore::ListAlarms());
  }
  base::Result<db::Alarm> GetAlarm(int64_t id) override {
    return forget(MemoryStore::GetAlarm(id));
  }
  base::Result<int64_t> CreateAlarm(const db::Alarm& a) override {
    return forget(MemoryStore::CreateAlarm(a));
  }
  base::Result<void> UpdateAlarm(const db::Alarm& a) override {
    return forget(MemoryStore::UpdateAlarm(a));
  }
  base::Result<void> DeleteAlarm(int64_t id) override {
    return forget(MemoryStore::DeleteAlarm(id));
  }
  base::Result<db::Alarm> ToggleAlarm(int64_t id) override {
    return forget(MemoryStore::ToggleAlarm(id));
  }
  base::Result<void> MarkTriggered(int64_t id) override {
    return forget(MemoryStore::MarkTriggered(id));
  }

 private:
  template <class R>
  R forget(R result) {
    ClearCalls();
    return result;
  }
};

// The temporary directory and what SQLite may have made in it, removed when the
// host is told to stop: with nothing but unlink, rmdir and _exit, which a signal
// handler may call. The paths are made before the handler is set.
std::string g_dir;
std::vector<std::string> g_files;

void removeAndExit(int) {
  for (const auto& f : g_files) ::unlink(f.c_str());
  ::rmdir(g_dir.c_str());
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 9201;
  std::string dir = (std::filesystem::temp_directory_path() / "lumo-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  g_dir = dir;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    g_files.push_back(dir + "/lumo.db" + suffix);
  }
  struct sigaction ending {};
  ending.sa_handler = removeAndExit;
  sigaction(SIGTERM, &ending, nullptr);
  sigaction(SIGINT, &ending, nullptr);
  bool memory = argc > 2 && std::string_view(argv[2]) == "memory";
  std::unique_ptr<db::AlarmStore> store;
  if (memory) {
    store = std::make_unique<UnrecordedStore>();
  } else {
    auto opened =
        db::Store::OpenPath(std::filesystem::path(dir) / "lumo.db", date::locate_zone("UTC"));
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      return 1;
    }
    store = std::move(*opened);
  }
  const int count = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10;
  for (int i = 0; i < count; ++i) {
    db::Alarm a;
    a.Name = "Alarm number " + std::to_string(i);
    a.Description = "A description of some length for alarm " + std::to_string(i);
    char time[8];
    std::snprintf(time, sizeof time, "%02d:%02d", (i / 60) % 24, i % 60);
    a.Time = time;
    a.Trigger = i % 2 ? "once" : "30 7 * * 1-5";
    a.SoundPath = "default";
    a.Enabled = true;
    (void)store->CreateAlarm(a);
  }
  api::RaiseOpenFilesLimit();
  auto server = api::Server::New(*store, "", [](const db::Change&) {});
  api::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  // wrk and the idle connections all come from 127.0.0.1.
  options.perPeerConnections = 0;
  // STORE_THREADS: the handler pool's size, to see what it does to writes.
  if (const char* t = std::getenv("STORE_THREADS")) {
    options.storeThreads = std::strtoul(t, nullptr, 10);
  }
  auto listener = api::HttpListener::Bind(*server, options);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  auto r = (*listener)->Run();
  std::filesystem::remove_all(dir);
  return r ? 0 : 1;
}
