// Host mode and client mode together on one machine: a host instance that
// serves its alarms on port 9119 and a client instance, with a HOME of its own,
// that shows, changes and fires them. Each instance runs in its own tmux pane
// with standard error going to HOME/err.txt, so its start-up lines can be read.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/screen_helpers.hpp"
#include "e2e/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Tmux;
using lumo_e2e::Has;
using lumo_e2e::kFakeTimeLib;
using lumo_e2e::LineWith;
using lumo_e2e::PollFor;
using lumo_e2e::ReadFile;
using lumo_e2e::Sql;
using lumo_e2e::WriteScript;

constexpr int kPort = 9119;
constexpr char kBaseUrl[] = "http://127.0.0.1:9119";
constexpr char kClientTag[] = "[Client: http://127.0.0.1:9119]";

// One exchange with the API through the curl program. `curlExit` 7 means that
// the connection was refused.
struct Answer {
  int curlExit = -1;
  int status = 0;
  std::string body;
};

Answer Api(const std::string& method, const std::string& path, const std::string& body = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-X",
                                   method, "-o",  "-",          "-w", "\n%{http_code}"};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
  argv.push_back(kBaseUrl + path);
  const auto r = e2e::RunCommand(argv);
  Answer a;
  a.curlExit = r.status;
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

// Creates an alarm through the API; its id, or -1.
int64_t CreateThroughApi(const std::string& json) {
  const Answer a = Api("POST", "/api/alarms", json);
  EXPECT_EQ(a.status, 201) << a.body;
  const auto v = nlohmann::json::parse(a.body, nullptr, false);
  return v.is_object() && v.contains("id") ? v["id"].get<int64_t>() : -1;
}

// The inodes of the sockets that listen on TCP `port`, on any address.
std::set<std::string> ListenerInodes(int port) {
  std::set<std::string> inodes;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(std::string(":") + portHex)) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether process `pid` holds a socket that listens on `port`.
bool ListensOn(pid_t pid, int port) {
  const std::set<std::string> listeners = ListenerInodes(port);
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") && listeners.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

// A wall-clock minute twelve hours away from the real one, and the faked start
// five seconds before it: a host at the real time is far from firing it.
struct FarMinute {
  std::string minute;  // "HH:00"
  std::string start;   // for FAKETIME
};

FarMinute FarFromNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const int hour = (utc.tm_hour + 12) % 24;
  char minute[8], start[32];
  std::snprintf(minute, sizeof minute, "%02d:00", hour);
  std::snprintf(start, sizeof start, "2026-06-01 %02d:59:55", (hour + 23) % 24);
  return {minute, start};
}

// One lumo instance: its pane, its HOME with the database created, fake audio
// and volume programs first on its search path.
struct Instance {
  Tmux t;
  pid_t pid = -1;

  Instance() {
    fs::create_directories(t.Home() + "/bin");
    WriteScript(t.Home() + "/bin/paplay",
                "printf '%s\\n' \"$*\" >> '" + t.Home() + "/paplay.log'\nexec sleep 30\n");
    WriteScript(t.Home() + "/bin/pactl", "exit 0\n");
  }

  std::string Err() const { return ReadFile(t.Home() + "/err.txt"); }
  std::string Plays() const { return ReadFile(t.Home() + "/paplay.log"); }

  // Starts lumo with standard error to HOME/err.txt; lumo replaces the shell,
  // so the pane's process is lumo itself. With `underShell` the shell stays and
  // lumo is its child: tmux continues a pane's own process when it stops, so a
  // lumo meant to be stopped must not be it.
  void Start(std::map<std::string, std::string> env = {}, bool underShell = false) {
    const char* path = std::getenv("PATH");
    env.emplace("TZ", "UTC");
    const std::string script = underShell ? "PATH=\"$2\"; export PATH; \"$0\" 2>\"$1\"; exit $?"
                                          : "PATH=\"$2\"; export PATH; exec \"$0\" 2>\"$1\"";
    ASSERT_TRUE(t.Start({"sh", "-c", script, LUMO_BINARY, t.Home() + "/err.txt",
                         t.Home() + "/bin:" + (path ? path : "/usr/bin:/bin")},
                        env, 120, 45));
    pid = t.PanePid();
    if (underShell) {
      ASSERT_TRUE(PollFor([&] { return !e2e::ChildPids(t.PanePid()).empty(); }));
      pid = e2e::ChildPids(t.PanePid()).front();
    }
    ASSERT_TRUE(t.WaitFor(lumo_e2e::kListHelp, 20s)) << t.Capture() << Err();
  }

  void Quit() {
    t.SendText("q");
    EXPECT_EQ(t.WaitExit(), 0) << t.Capture();
  }
};

class ModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitForFreePort()) << "port 9119 is taken by another program";
    ASSERT_NO_FATAL_FAILURE(lumo_e2e::CreateDatabase(client_.t));
    Sql(client_.t,
        "INSERT INTO settings (key, value) VALUES "
        "('server_url', 'http://127.0.0.1:9119'), ('poll_seconds', '1')");
  }

  // Other programs on this machine (another test run, say) may hold the port for a while.
  static bool WaitForFreePort() {
    return PollFor([] { return ListenerInodes(kPort).empty(); }, 60s);
  }

  // The host, with a fresh database, answering on the port that it owns. When
  // another program takes the port first, a new host tries again. `prepare`
  // fills the new database before the host starts.
  void StartHost(const std::map<std::string, std::string>& env = {},
                 const std::function<void(Instance&)>& prepare = {}, bool underShell = false) {
    for (int attempt = 0; attempt < 3 && !host_; ++attempt) {
      ASSERT_TRUE(WaitForFreePort()) << "port 9119 is taken by another program";
      host_ = std::make_unique<Instance>();
      ASSERT_NO_FATAL_FAILURE(lumo_e2e::CreateDatabase(host_->t));
      if (prepare) prepare(*host_);
      ASSERT_NO_FATAL_FAILURE(host_->Start(env, underShell));
      ASSERT_TRUE(PollFor([&] {
        return ListensOn(host_->pid, kPort) || Has(host_->Err(), "API server error: ");
      })) << host_->Err();
      if (!ListensOn(host_->pid, kPort)) host_.reset();
    }
    ASSERT_TRUE(host_) << "port 9119 is taken by another program";
    ASSERT_TRUE(PollFor([] { return Api("GET", "/api/alarms").status != 0; })) << host_->Err();
    EXPECT_TRUE(Has(host_->t.Capture(), "[Local]")) << host_->t.Capture();
  }

  Instance& host() { return *host_; }

  void StartClient(const std::map<std::string, std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(client_.Start(env));
    // The tag may already say that the host cannot be reached.
    ASSERT_TRUE(client_.t.WaitFor("[Client: http://127.0.0.1:9119")) << client_.t.Capture();
    EXPECT_EQ(client_.Err(), "Client mode: connecting to http://127.0.0.1:9119\n");
  }

  // Waits until the row that holds `name` also holds every text of `parts`.
  static bool WaitForRow(const Tmux& t, const std::string& name,
                         const std::vector<std::string>& parts, std::chrono::milliseconds limit) {
    return t.WaitFor(
        [&](const std::string& s) {
          const std::string row = LineWith(s, name);
          if (row.empty()) return false;
          for (const auto& p : parts) {
            if (!Has(row, p)) return false;
          }
          return true;
        },
        limit);
  }

  std::unique_ptr<Instance> host_;
  Instance client_;
};

TEST_F(ModesTest, ClientShowsAndChangesTheHostsAlarms) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_EQ(host().Err(), "API server listening on :9119 (no API password: this machine only)\n");
  const int64_t standup =
      CreateThroughApi(R"({"name": "Standup", "time": "09:00", "trigger": "once"})");
  CreateThroughApi(
      R"({"name": "Morning", "description": "coffee", "time": "07:30", "trigger": "30 7 * * 1-5"})");

  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(client_.t.WaitFor("Standup")) << client_.t.Capture();
  std::string s = client_.t.Capture();
  EXPECT_TRUE(Has(LineWith(s, "Morning"), "▸  ●  30 7 * * 1-5       Morning                coffee"))
      << s;
  EXPECT_TRUE(Has(LineWith(s, "Standup"), "●  09:00              Standup")) << s;
  EXPECT_LT(s.find("Morning"), s.find("Standup")) << s;
  // Only the host listens; the client is a plain HTTP client.
  EXPECT_TRUE(ListensOn(host().pid, kPort));
  EXPECT_FALSE(ListensOn(client_.pid, kPort));

  // An alarm added in the client's form is stored on the host, whose screen
  // reloads on the change without any poll of its own.
  client_.t.SendText("a");
  ASSERT_TRUE(client_.t.WaitFor("Add Alarm")) << client_.t.Capture();
  client_.t.SendText("Tea break");
  client_.t.SendKeys({"Tab", "Tab"});
  client_.t.SendText("16:15");
  client_.t.SendKeys({"Enter"});
  ASSERT_TRUE(client_.t.WaitFor("Alarm created")) << client_.t.Capture();
  EXPECT_TRUE(WaitForRow(client_.t, "Tea break", {"●", "16:15"}, 10s)) << client_.t.Capture();
  EXPECT_TRUE(WaitForRow(host().t, "Tea break", {"●", "16:15"}, 10s)) << host().t.Capture();
  EXPECT_EQ(Sql(host().t,
                "SELECT name, description, time, trigger, sound_path, enabled FROM alarms "
                "WHERE name = 'Tea break'"),
            "Tea break||16:15|once|default|1");

  // Changes made through the API reach the client at its next poll.
  const Answer put =
      Api("PUT", "/api/alarms/" + std::to_string(standup), R"({"name": "Standup moved"})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(WaitForRow(client_.t, "Standup moved", {"09:00"}, 10s)) << client_.t.Capture();
  CreateThroughApi(R"({"name": "Lunch", "time": "12:00", "trigger": "0 12 * * *"})");
  EXPECT_TRUE(WaitForRow(client_.t, "Lunch", {"●", "0 12 * * *"}, 10s)) << client_.t.Capture();

  // The client's toggle goes to the host too.
  client_.t.SendKeys({"G"});
  ASSERT_TRUE(WaitForRow(client_.t, "Tea break", {"▸"}, 10s)) << client_.t.Capture();
  client_.t.SendKeys({"Space"});
  EXPECT_TRUE(WaitForRow(client_.t, "Tea break", {"○"}, 10s)) << client_.t.Capture();
  EXPECT_TRUE(WaitForRow(host().t, "Tea break", {"○"}, 10s)) << host().t.Capture();
  EXPECT_EQ(Sql(host().t, "SELECT enabled FROM alarms WHERE name = 'Tea break'"), "0");

  // The client stored no alarm of its own.
  EXPECT_EQ(Sql(client_.t, "SELECT count(*) FROM alarms"), "0");
  client_.Quit();
  host().Quit();
}

TEST_F(ModesTest, ClientFiresAHostAlarmWithoutRecordingIt) {
  ASSERT_TRUE(fs::exists(kFakeTimeLib)) << "libfaketime is missing; scripts/deps installs it";
  const FarMinute at = FarFromNow();
  const std::string sound = client_.t.Home() + "/ring.oga";
  std::ofstream(sound) << "not really sound";  // only checked for existence
  ASSERT_NO_FATAL_FAILURE(StartHost());
  CreateThroughApi(R"({"name": "Night shift", "description": "Take the bus", "time": ")" +
                   at.minute + R"(", "trigger": "once", "sound_path": ")" + sound + R"("})");

  // Only the client's wall clock is moved, to just before the alarm's minute.
  // (A sanitized build would refuse the preloaded library without the option.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  ASSERT_NO_FATAL_FAILURE(
      StartClient({{"LD_PRELOAD", kFakeTimeLib},
                   {"FAKETIME", "@" + at.start},
                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}}));
  ASSERT_TRUE(client_.t.WaitFor("Monday, 01 June 2026")) << client_.t.Capture();
  ASSERT_TRUE(client_.t.WaitFor("Night shift")) << client_.t.Capture();
  ASSERT_TRUE(client_.t.WaitFor("ALARM: Night shift", 30s)) << client_.t.Capture();
  const std::string s = client_.t.Capture();
  EXPECT_TRUE(Has(s, "Take the bus")) << s;
  EXPECT_TRUE(Has(s, "[Enter/Space/d] Dismiss  [s] Snooze 5min")) << s;
  // It sounds on the client's machine.
  EXPECT_TRUE(PollFor([&] { return client_.Plays() == sound + "\n"; })) << client_.Plays();

  // The scheduler records before it hands the alarm over, so with the firing
  // block on screen the host must already hold whatever the client would record.
  EXPECT_EQ(Sql(host().t,
                "SELECT enabled, last_triggered IS NULL, "
                "(SELECT count(*) FROM alarm_history) FROM alarms"),
            "1|1|0");
  const Answer a = Api("GET", "/api/alarms");
  const auto list = nlohmann::json::parse(a.body, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << a.body;
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_TRUE(list[0]["last_triggered"].is_null()) << a.body;
  EXPECT_TRUE(Has(LineWith(host().t.Capture(), "Night shift"), "●")) << host().t.Capture();
  EXPECT_FALSE(Has(host().t.Capture(), "ALARM:")) << host().t.Capture();

  client_.t.SendKeys({"Enter"});
  ASSERT_TRUE(client_.t.WaitFor("Alarm 'Night shift' dismissed")) << client_.t.Capture();
  // Still enabled after the client's next polls.
  EXPECT_TRUE(WaitForRow(client_.t, "Night shift", {"●"}, 10s)) << client_.t.Capture();
  EXPECT_EQ(Sql(host().t, "SELECT enabled, last_triggered IS NULL FROM alarms"), "1|1");
  client_.Quit();
}

TEST_F(ModesTest, ClientAloneServesNothingAndFillsItsListOnceTheHostIsUp) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // The first listing fails quietly.
  ASSERT_TRUE(client_.t.WaitFor("No alarms. Press 'a' to add one."))
      << client_.t.Capture()
      << (ListenerInodes(kPort).empty() ? "" : "another program answers on port 9119");
  EXPECT_EQ(Api("GET", "/api/alarms").curlExit, 7) << "something answers on port 9119";
  EXPECT_TRUE(ListenerInodes(kPort).empty());
  EXPECT_FALSE(Has(client_.t.Capture(), "rror")) << client_.t.Capture();
  // The tag says that no alarm of the host is there to fire.
  EXPECT_TRUE(client_.t.WaitFor("[Client: http://127.0.0.1:9119 · unreachable]"))
      << client_.t.Capture();

  ASSERT_NO_FATAL_FAILURE(StartHost());
  CreateThroughApi(R"({"name": "Late riser", "time": "10:30", "trigger": "once"})");
  EXPECT_TRUE(WaitForRow(client_.t, "Late riser", {"▸  ●  10:30"}, 10s)) << client_.t.Capture();
  EXPECT_TRUE(client_.t.WaitFor(kClientTag)) << client_.t.Capture();
  EXPECT_FALSE(ListensOn(client_.pid, kPort));
  client_.Quit();
}

TEST_F(ModesTest, SecondHostRunsOnWithoutTheApi) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Instance second;
  ASSERT_NO_FATAL_FAILURE(lumo_e2e::CreateDatabase(second.t));
  ASSERT_NO_FATAL_FAILURE(second.Start());
  ASSERT_TRUE(PollFor([&] { return Has(second.Err(), "API server error: "); })) << second.Err();
  const std::string err = second.Err();
  EXPECT_TRUE(err.starts_with(
      "API server listening on :9119 (no API password: this machine only)\nAPI server error: "))
      << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_GT(err.size(), std::string("API server listening on :9119\nAPI server error: \n").size())
      << "the error has no text";
  EXPECT_FALSE(ListensOn(second.pid, kPort));
  EXPECT_TRUE(ListensOn(host().pid, kPort));

  // It works on with its own database.
  second.t.SendText("a");
  ASSERT_TRUE(second.t.WaitFor("Add Alarm")) << second.t.Capture();
  second.t.SendText("Second only");
  second.t.SendKeys({"Tab", "Tab"});
  second.t.SendText("06:45");
  second.t.SendKeys({"Enter"});
  ASSERT_TRUE(second.t.WaitFor("Alarm created")) << second.t.Capture();
  EXPECT_TRUE(WaitForRow(second.t, "Second only", {"06:45"}, 10s)) << second.t.Capture();
  EXPECT_EQ(Sql(second.t, "SELECT name FROM alarms"), "Second only");
  // The API still belongs to the first host, which knows nothing of it.
  const Answer list = Api("GET", "/api/alarms");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");
  EXPECT_EQ(Sql(host().t, "SELECT count(*) FROM alarms"), "0");
  second.Quit();
  host().Quit();
}

// Seconds since midnight UTC of the machine's clock, read as lumo reads it: time()
// may take the coarse clock, which lags a few milliseconds behind at each second.
int NowSecondOfDay() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  return static_cast<int>((now - floor<days>(now)).count());
}

TEST_F(ModesTest, AStoppedHostFreezesNothingAndTheTagSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartHost({}, {}, /*underShell=*/true));
  CreateThroughApi(R"({"name": "Standup", "time": "09:00", "trigger": "once"})");
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(client_.t.WaitFor("Standup")) << client_.t.Capture();

  // Stopped, the host accepts connections (the kernel does) but answers none:
  // every call of the client waits for its full limit.
  ASSERT_EQ(::kill(host().pid, SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{host().pid};
  // With a poll each second, a listing is out from here on.
  std::this_thread::sleep_for(1500ms);

  // The clock keeps time: every look at the screen shows the second of the
  // machine's clock (give or take the second that the look itself may cross).
  std::set<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const int before = NowSecondOfDay();
    const std::string clock = lumo_e2e::ClockText(client_.t.Capture());
    const int after = NowSecondOfDay();
    ASSERT_EQ(clock.size(), 8u) << client_.t.Capture();
    const int shown = std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 +
                      std::stoi(clock.substr(6, 2));
    EXPECT_TRUE(shown >= before - 1 && shown <= after) << clock << " at " << before;
    seen.insert(clock);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(seen.size(), 3u) << "the clock stood still";

  // A key acts at once although a call is out: within 100 ms, looked at as
  // often as tmux can show the screen.
  client_.t.SendText("a");
  const auto sent = std::chrono::steady_clock::now();
  bool acted = false;
  while (!acted && std::chrono::steady_clock::now() - sent <= 100ms) {
    acted = Has(client_.t.Capture(), "Add Alarm");
  }
  EXPECT_TRUE(acted) << client_.t.Capture();
  ASSERT_TRUE(client_.t.WaitFor("Add Alarm")) << client_.t.Capture();
  client_.t.SendKeys({"Escape"});
  ASSERT_TRUE(client_.t.WaitFor(lumo_e2e::kListHelp)) << client_.t.Capture();

  // Once the limit has passed the tag says what is wrong; the list stays.
  ASSERT_TRUE(client_.t.WaitFor("[Client: http://127.0.0.1:9119 · unreachable]", 25s))
      << client_.t.Capture();
  EXPECT_TRUE(Has(client_.t.Capture(), "Standup")) << client_.t.Capture();

  // Going on, the host answers again and the tag says so.
  ASSERT_EQ(::kill(host().pid, SIGCONT), 0);
  ASSERT_TRUE(client_.t.WaitFor(kClientTag, 25s)) << client_.t.Capture();
  client_.Quit();
  host().Quit();
}

TEST_F(ModesTest, AWrongPasswordIsNamedInTheTag) {
  ASSERT_NO_FATAL_FAILURE(StartHost({}, [](Instance& h) {
    Sql(h.t, "INSERT INTO settings (key, value) VALUES ('api_password', 'right')");
  }));
  Sql(client_.t, "INSERT INTO settings (key, value) VALUES ('server_password', 'wrong')");
  ASSERT_NO_FATAL_FAILURE(client_.Start());
  ASSERT_TRUE(client_.t.WaitFor("[Client: http://127.0.0.1:9119 · wrong password]"))
      << client_.t.Capture();
  client_.Quit();
  host().Quit();
}

TEST_F(ModesTest, ARowThatCannotBeReadHidesNoOtherAlarm) {
  ASSERT_TRUE(fs::exists(kFakeTimeLib)) << "libfaketime is missing; scripts/deps installs it";
  const FarMinute at = FarFromNow();
  const char* asan = std::getenv("ASAN_OPTIONS");
  ASSERT_NO_FATAL_FAILURE(
      StartHost({{"LD_PRELOAD", kFakeTimeLib},
                 {"FAKETIME", "@" + at.start},
                 {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}},
                [&](Instance& h) {
                  // Half an hour after the due one, so that it never rings during the test.
                  const std::string later = at.minute.substr(0, 3) + "30";
                  Sql(h.t, "INSERT INTO alarms (name, time, trigger) VALUES ('Early', '" + later +
                               "', 'once');"
                               "INSERT INTO alarms (name, time, trigger, created_at) "
                               "VALUES ('Broken', '02:00', 'once', 'last tuesday');"
                               "INSERT INTO alarms (name, time, trigger) VALUES ('Due', '" +
                               at.minute + "', 'once');");
                }));
  const std::string broken = Sql(host().t, "SELECT id FROM alarms WHERE name = 'Broken'");
  ASSERT_TRUE(host().t.WaitFor("1 alarm could not be read (id " + broken + ")"))
      << host().t.Capture();
  std::string s = host().t.Capture();
  EXPECT_TRUE(Has(s, "Early") && Has(s, "Due")) << s;
  EXPECT_FALSE(Has(s, "Broken")) << s;

  const Answer list = Api("GET", "/api/alarms");
  EXPECT_EQ(list.status, 200) << list.body;
  const auto v = nlohmann::json::parse(list.body, nullptr, false);
  ASSERT_TRUE(v.is_array()) << list.body;
  EXPECT_EQ(v.size(), 2u) << list.body;

  // The scheduler still sees the others.
  ASSERT_TRUE(host().t.WaitFor("ALARM: Due", 30s)) << host().t.Capture();
  host().t.SendKeys({"Enter"});
  ASSERT_TRUE(host().t.WaitFor("Alarm 'Due' dismissed")) << host().t.Capture();
  // Nothing in the file was changed.
  EXPECT_EQ(Sql(host().t, "SELECT created_at FROM alarms WHERE name = 'Broken'"), "last tuesday");
  host().Quit();
}

TEST_F(ModesTest, TwoHostsOnOneHomeSeeEachOthersChanges) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Instance second;
  ASSERT_NO_FATAL_FAILURE(second.Start({{"HOME", host().t.Home()}}));
  // The second cannot have the port, and says so on its screen at once.
  ASSERT_TRUE(second.t.WaitFor("API server error: ")) << second.t.Capture();
  EXPECT_TRUE(Has(second.Err(), "API server error: ")) << second.Err();

  // A change in the second shows in the first within 2 s, and back.
  second.t.SendText("a");
  ASSERT_TRUE(second.t.WaitFor("Add Alarm")) << second.t.Capture();
  second.t.SendText("From second");
  second.t.SendKeys({"Tab", "Tab"});
  second.t.SendText("06:45");
  second.t.SendKeys({"Enter"});
  ASSERT_TRUE(second.t.WaitFor("Alarm created")) << second.t.Capture();
  EXPECT_TRUE(WaitForRow(host().t, "From second", {"06:45"}, 2s)) << host().t.Capture();

  host().t.SendKeys({"Space"});
  EXPECT_TRUE(WaitForRow(host().t, "From second", {"○"}, 2s)) << host().t.Capture();
  EXPECT_TRUE(WaitForRow(second.t, "From second", {"○"}, 2s)) << second.t.Capture();

  // So does a change made with the sqlite3 shell.
  Sql(host().t, "INSERT INTO alarms (name, time, trigger) VALUES ('From shell', '05:00', 'once')");
  EXPECT_TRUE(WaitForRow(host().t, "From shell", {"05:00"}, 2s)) << host().t.Capture();
  EXPECT_TRUE(WaitForRow(second.t, "From shell", {"05:00"}, 2s)) << second.t.Capture();
  second.Quit();
  host().Quit();
}

}  // namespace
