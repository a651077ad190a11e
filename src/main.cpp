// lumo: a terminal alarm clock. Start-up, the choice of mode, and shutdown.

#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/http_listener.hpp"
#include "base/process.hpp"
#include "base/stderr.hpp"
#include "base/text.hpp"
#include "base/timezone.hpp"
#include "db/store.hpp"
#include "player/player.hpp"
#include "scheduler/scheduler.hpp"
#include "tui/program.hpp"
#include "ui/messages.hpp"
#include "ui/model.hpp"

namespace {

constexpr std::string_view kHelp =
    "lumo - TUI alarm clock with REST API\n"
    "\n"
    "Usage:\n"
    "  lumo           Start the TUI (API server runs on :9119 in host mode)\n"
    "  lumo --help    Show this help\n"
    "\n"
    "Modes:\n"
    "  Host mode (default): Uses local SQLite, exposes REST API on :9119\n"
    "  Client mode: Connects to remote lumo server, syncs alarms, fires locally\n"
    "\n"
    "  Configure mode in Settings (press 'c'):\n"
    "    - Server URL: empty = host mode, or http://your-host:9119 for client mode\n"
    "    - Server pass: password to authenticate with remote server\n"
    "    - API password: password required for incoming API requests (host mode)\n"
    "    - Poll seconds: how often client polls server for alarm updates\n"
    "\n"
    "API endpoints (http://localhost:9119):\n"
    "\n"
    "  List alarms:\n"
    "    curl http://localhost:9119/api/alarms\n"
    "\n"
    "  Get alarm:\n"
    "    curl http://localhost:9119/api/alarms/1\n"
    "\n"
    "  Create alarm (one-shot):\n"
    "    curl -X POST http://localhost:9119/api/alarms \\\n"
    "      -H 'Content-Type: application/json' \\\n"
    "      -d '{\"name\": \"Standup\", \"time\": \"09:00\", \"trigger\": \"once\"}'\n"
    "\n"
    "  Create alarm (cron, weekdays at 7:30):\n"
    "    curl -X POST http://localhost:9119/api/alarms \\\n"
    "      -H 'Content-Type: application/json' \\\n"
    "      -d '{\"name\": \"Morning\", \"time\": \"07:30\", \"trigger\": \"30 7 * * 1-5\"}'\n"
    "\n"
    "  Update alarm:\n"
    "    curl -X PUT http://localhost:9119/api/alarms/1 \\\n"
    "      -H 'Content-Type: application/json' \\\n"
    "      -d '{\"name\": \"New name\", \"time\": \"08:00\"}'\n"
    "\n"
    "  Toggle alarm on/off:\n"
    "    curl -X PATCH http://localhost:9119/api/alarms/1/toggle\n"
    "\n"
    "  Delete alarm:\n"
    "    curl -X DELETE http://localhost:9119/api/alarms/1\n"
    "\n"
    "  With authentication (if API password is set):\n"
    "    curl -H 'Authorization: Bearer secret' http://localhost:9119/api/alarms\n"
    "\n"
    "TUI keybindings:\n"
    "  j/k        Navigate alarms\n"
    "  a          Add alarm\n"
    "  e          Edit alarm\n"
    "  d          Delete alarm\n"
    "  space      Toggle enabled\n"
    "  c          Settings\n"
    "  q          Quit\n";

// The API server, a sounding player and the interface's workers end with the
// process, and they hold references to the objects built in run(): leave without
// running destructors under them.
[[noreturn]] void endProcess(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// How long the way out waits for the scheduler's check in progress, and for
// children to end on SIGTERM before they get SIGKILL.
constexpr std::chrono::seconds kSchedulerStopLimit{2};
constexpr std::chrono::seconds kChildrenGrace{2};

// What the way out ends, in this order, whichever way lumo leaves (q, Ctrl+C, a
// signal, an error of the interface): the scheduler, so that an alarm it is firing
// is recorded and switched off as one; the sound, with the volume given back; every
// child group still running; and last the store.
struct Shutdown {
  scheduler::Scheduler* sched = nullptr;
  ui::Model* model = nullptr;
  db::Store* store = nullptr;
  std::atomic<bool> done{false};

  void Run() {
    if (done.exchange(true)) return;
    if (sched) {
      // A check that overruns the limit finds the store closed and fails harmlessly.
      (void)sched->StopAndJoin(kSchedulerStopLimit);
      sched->Events().Close();  // the event listener wakes up
    }
    if (model) model->endForExit();
    base::EndChildren(kChildrenGrace);
    if (store) (void)store->Close();
  }
};

#ifndef LUMO_VERSION
#error "LUMO_VERSION must be given by the build"
#endif
constexpr std::string_view kVersion = "lumo " LUMO_VERSION "\n";

// Only the first argument counts, and only in one of the exact spellings.
bool firstArgumentIs(int argc, char** argv, std::string_view longName, std::string_view shortName) {
  if (argc < 2) return false;
  std::string_view first = argv[1];
  return first == longName || first == shortName;
}

// Listings of the whole table are made and dropped on several threads. Left to
// itself the allocator keeps what they freed: a freed listing stays resident in
// a per-thread arena, and its growing trim and mmap thresholds keep even a large
// freed block. At 10,000 alarms an idle lumo held 23 MB of which about 7 MB was
// such free memory; with two arenas and fixed thresholds it holds 16 MB.
void limitMallocReserve() {
  constexpr int kArenas = 2;
  constexpr int kTrimBytes = 128 * 1024;
  (void)::mallopt(M_ARENA_MAX, kArenas);
  // Setting the trim threshold also fixes the mmap threshold at its default
  // (128 KiB), so that a listing's row array is given back when it is freed.
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimBytes);
}

int run() {
  std::string zoneWarning;
  const base::Zone zone = base::ResolveLocalZone(&zoneWarning);

  auto opened = db::Store::Open(zone);
  if (!opened) {
    base::WriteStderr(fmt::format("Failed to open database: {}\n", opened.error().message()));
    return 1;
  }
  std::unique_ptr<db::Store> store = std::move(*opened);
  // A damaged file (opened read-only) or one left unchecked is said before anything else.
  if (const auto& warning = store->Warning()) base::WriteStderr(*warning + "\n");
  Shutdown shutdown;
  shutdown.store = store.get();

  // What a killed lumo left running or raised is ended and given back first.
  auto runtimeDir = base::RuntimeDir();
  if (runtimeDir) base::RecordChildrenIn(*runtimeDir);

  // Mode, passwords and server address are read here once; changes apply at the next start.
  const db::Settings settings = store->LoadSettings();
  const bool clientMode = !settings.ServerURL.empty();

  std::unique_ptr<api::Client> client;
  db::AlarmStore* alarms = store.get();
  if (clientMode) {
    // No connection is attempted here: a wrong address shows up as failing listings.
    client = api::NewClient(settings.ServerURL, settings.ServerPassword);
    alarms = client.get();
    base::WriteStderr(fmt::format("Client mode: connecting to {}\n", settings.ServerURL));
  }

  player::Player player;
  if (runtimeDir) player.KeepVolumeRecordIn(*runtimeDir);

  // The last-check record stays local in both modes, beside the settings.
  auto sched = scheduler::Scheduler::New(*alarms, clientMode, zone, store.get());
  // Read when minutes were skipped, so that a saved change applies at once.
  sched->SetTimeoutMinutes([&store] { return store->LoadSettings().TimeoutMinutes; });
  sched->Start();
  shutdown.sched = sched.get();

  ui::StartOptions start;
  // A damaged or unchecked database and a TZ that names no zone are said once, where the
  // user looks; the database first, since it decides whether anything can be saved.
  if (const auto& warning = store->Warning()) start.statusMsg = base::Printable(*warning);
  if (!zoneWarning.empty()) {
    start.statusMsg += (start.statusMsg.empty() ? "" : "; ") + zoneWarning;
  }
  // The tag says how the host answered, whoever made the call (the scheduler lists every second).
  if (client) start.hostLink = [c = client.get()] { return c->Link(); };
  auto model = ui::NewModel(*store, *alarms, sched->Events(), player, clientMode, zone,
                            ui::Environment::System(), std::move(start));
  shutdown.model = model.get();
  // Every way out goes through the same shutdown: nothing may keep ringing or
  // running once lumo has gone.
  tui::Options options;
  options.beforeSignalExit = [&shutdown](int) { shutdown.Run(); };
  tui::Program<ui::Msg> program(*model, options);
  model->ConnectLoop(program.Sender());
  // The bell goes through the terminal layer so that it never lands inside a frame.
  player.SetBell([&program] { program.Bell(); });

  if (!clientMode) {
    // Enough descriptors to hold many API connections at once.
    api::RaiseOpenFilesLimit();
    // The notifier stays safe after the interface has ended: it then drops the notice.
    // Sent before the interface runs, a failure waits for it and shows at start.
    auto send = program.Sender();
    api::StartServerThread(
        *store, settings.APIPassword, [send](const db::Change& c) { send(ui::ChangedMsgOf(c)); },
        {}, [send](const std::string& text) { send(ui::ServerErrorMsg{text}); });
  }

  if (auto ran = program.Run(); !ran) {
    shutdown.Run();
    base::WriteStderr(fmt::format("Error: {}\n", ran.error().message()));
    endProcess(1);
  }
  shutdown.Run();
  endProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (firstArgumentIs(argc, argv, "--help", "-h")) {
    base::WriteAll(STDOUT_FILENO, kHelp);
    return 0;
  }
  if (firstArgumentIs(argc, argv, "--version", "-V")) {
    base::WriteAll(STDOUT_FILENO, kVersion);
    return 0;
  }
  // A client that hangs up mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  limitMallocReserve();
  return run();
}
