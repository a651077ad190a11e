// lumoctl's commands run in-process: on a bare store, through a host's API
// (given with --url, or found serving the store on loopback), and against a
// host that has stopped.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "api/http_listener.hpp"
#include "api/routes.hpp"
#include "cli/args.hpp"
#include "cli/local_api.hpp"
#include "cli/run.hpp"
#include "db/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using date::January;
using nlohmann::json;

// Calls cli::Run directly with string streams for its input and output, then compares exit status
// and printed text, mostly to the letter. LumoctlRun holds what the calls of one test share: a
// fixed clock, the Berlin zone, a temporary directory for the store and the port on which a local
// host is looked for. Host serves the API from a thread over a store of its own.
// exerciseEveryCommand is one long script whose steps build on each other, run against whichever
// target the callable it is given picks. The last test needs none of this and feeds made-up kernel
// tables to cli::LoopbackListenerIn.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A host's API on 127.0.0.1 at a free port, over its own connection to the
// database; stops when the test ends (or when asked).
class Host {
 public:
  // Builds from the bottom up: the server works on *store_ and the listener on *server_, so each
  // must exist before the next. Bind comes before the thread starts, so Port() and URL() can be
  // used as soon as the constructor returns.
  Host(const std::filesystem::path& file, std::string password) {
    store_ = std::move(*db::Store::OpenPath(file, date::locate_zone("UTC")));
    server_ =
        api::Server::New(*store_, std::move(password), [this](const db::Change&) { ++changes; });
    api::ServeOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the kernel pick a free port, so no test depends on a fixed one; Port() gives the
    // number it picked.
    options.port = 0;
    listener_ = std::move(*api::HttpListener::Bind(*server_, options));
    thread_ = std::thread([this] { (void)listener_->Run(); });
  }
  ~Host() { Stop(); }
  // Safe to call twice: after the first join the thread is no longer joinable, so the destructor's
  // call returns at once. The listener has to be stopped before the join, or Run would not return
  // and the join would hang. listener_ itself stays, so URL() still answers afterwards.
  void Stop() {
    if (!thread_.joinable()) return;
    listener_->Stop();
    thread_.join();
  }
  int Port() const { return listener_->Port(); }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", Port()); }

  // Atomic because the server's callback counts up while the listener's thread is running and the
  // test's own thread reads it.
  std::atomic<int> changes{0};

 private:
  // Members are destroyed in reverse order, so the listener goes before the server it refers to,
  // and the server before its store.
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<api::HttpListener> listener_;
  std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own directory, no
// store file and no local port.
class LumoctlRun : public ::testing::Test {
 protected:
  // Sunday 3 January 2027, 17:27 in Berlin: the next 07:30 is 14 h 3 min away,
  // on Monday the 4th.
  const db::TimePoint now_ = date::sys_days{date::year{2027} / January / 3} + 16h + 27min;

  // Each call gets fresh streams and a fresh Context, so one command can affect the next only
  // through the store, the host or the fixture's fields. The arguments are views: the strings
  // behind them must live until the call returns.
  Outcome run(std::vector<std::string_view> args, std::string input = {}) {
    std::ostringstream out, err;
    std::istringstream in(input);
    cli::Context ctx{.out = out,
                     .err = err,
                     .in = in,
                     .zone = date::locate_zone("Europe/Berlin"),
                     .now = [this] { return now_; },
                     .version = "0",
                     .dbPath = dir_ / "lumo.db",
                     .localApiPort = localPort_,
                     .clientTimeout = 5s};
    const int status = cli::Run(args, ctx);
    return {status, out.str(), err.str()};
  }

  // Creates the store if there is none, and closes it again on return, before any command or host
  // opens it. A failed ASSERT leaves only this helper; the calling test runs on with a failure
  // recorded.
  void setSetting(std::string_view key, std::string_view value) {
    auto store = db::Store::OpenPath(dir_ / "lumo.db", date::locate_zone("UTC"));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SetSetting(key, value));
  }

  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // file is complete when its path is returned. The text is written as given, a line end included.
  std::string writePassword(std::string_view text) {
    const auto file = dir_ / "password";
    std::ofstream(file) << text;
    return file.string();
  }

  lumo_test::TempDir dir_;
  std::optional<int> localPort_;  // no lumo is looked for unless a test says so
};

// The commands of the table against whichever target the test chose;
// shared by the bare store and the API.
void exerciseEveryCommand(const std::function<Outcome(std::vector<std::string_view>)>& run) {
  // 201 characters, a length that add is expected to refuse. It must outlive the table below,
  // which holds only a view of it.
  const std::string longName(201, 'n');
  // An empty err is not compared: with a status other than 0 it asks only that the message start
  // with "lumoctl: ", and with status 0 stderr is not looked at.
  struct AddCase {
    std::vector<std::string_view> args;
    int status;
    std::string out;
    std::string err;
  };
  // Order matters: on an empty store the first four get the ids 1 to 4, by which the rest of the
  // script names them. The others must be refused and leave no row, as the listing below shows. A
  // new case that succeeds would change the listing and the counts further down.
  const std::vector<AddCase> adds = {
      {{"add", "07:30", "Wake"},
       0,
       "Created alarm 1 'Wake'; next ring Mon 4 Jan 07:30 (in 14 h 3 min)\n",
       ""},
      {{"add", " 30 7 * * 1-5 ", "Work", "-d", " coffee ", "-s", ""},
       0,
       "Created alarm 2 'Work'; next ring Mon 4 Jan 07:30 (in 14 h 3 min)\n",
       ""},
      {{"add", "TZ=America/New_York 0 9 * * *", "NY", "--off"}, 0, "Created alarm 3 'NY'\n", ""},
      {{"add", "0 0 31 2 *", "Never"}, 0, "Created alarm 4 'Never'; it never rings\n", ""},
      // The forms of one-shot that come later are refused today with the form's text.
      {{"add", "7:30", "W"}, 1, "", "lumoctl: Time must be in HH:MM format (00:00-23:59)\n"},
      {{"add", "+20m", "W"}, 1, "", "lumoctl: Time must be in HH:MM format (00:00-23:59)\n"},
      {{"add", "2027-03-14 07:30", "W"},
       1,
       "",
       "lumoctl: Time must be in HH:MM format (00:00-23:59)\n"},
      {{"add", "24:00", "W"}, 1, "", "lumoctl: Time must be in HH:MM format (00:00-23:59)\n"},
      {{"add", "61 7 * * *", "W"},
       1,
       "",
       "lumoctl: Invalid cron expression: end of range (61) above maximum (59): 61\n"},
      {{"add", "TZ=Nowhere/City 0 7 * * *", "W"}, 1, "", ""},  // the parser's words
      {{"add", "07:30", "  "}, 1, "", "lumoctl: Name is required\n"},
      {{"add", "07:30", longName}, 1, "", ""},
  };
  for (const auto& c : adds) {
    SCOPED_TRACE(std::string(c.args[1]));
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    } else if (c.status != 0) {
      EXPECT_TRUE(o.err.starts_with("lumoctl: ")) << o.err;
    }
  }

  Outcome o = run({"list"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The three cron alarms have no time and come first. Among them NY precedes Never because names
  // compare by byte and 'Y' is less than 'e'. "never" marks an alarm that is switched on but has
  // no ring to come, unlike "off".
  EXPECT_EQ(o.out,
            "ID  STATE  NEXT             WHEN                           NAME\n"
            "3   off    -                TZ=America/New_York 0 9 * * *  NY\n"
            "4   never  -                0 0 31 2 *                     Never\n"
            "2   on     Mon 4 Jan 07:30  30 7 * * 1-5                   Work\n"
            "1   on     Mon 4 Jan 07:30  07:30                          Wake\n");

  o = run({"list", "--json"});
  EXPECT_EQ(o.status, 0);
  const json list = json::parse(o.out);
  // An ASSERT, since the lines below index up to 3 and must not run on a shorter list.
  ASSERT_EQ(list.size(), 4u);
  // In list order: by time (none for a cron alarm), then name.
  EXPECT_EQ(list[0]["name"], "NY");
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[2]["name"], "Work");
  EXPECT_EQ(list[2]["description"], "coffee");
  // The spaces given around the expression and the description are gone, and the empty -s has
  // become "default".
  EXPECT_EQ(list[2]["trigger"], "30 7 * * 1-5");
  EXPECT_EQ(list[2]["sound_path"], "default");
  EXPECT_EQ(list[3]["time"], "07:30");
  // A clock time is kept in "time" with the trigger "once"; a cron expression is itself the
  // trigger.
  EXPECT_EQ(list[3]["trigger"], "once");

  // Two at the same minute: the first in list order is the next.
  o = run({"next"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Work  Mon 4 Jan 07:30  (in 14 h 3 min)\n");
  o = run({"next", "--json"});
  const json next = json::parse(o.out);
  EXPECT_EQ(next["alarm"]["id"], 2);
  // JSON gives the ring in UTC: 07:30 in Berlin is 06:30Z in January.
  EXPECT_EQ(next["at"], "2027-01-04T06:30:00Z");

  o = run({"edit", "1", "--when", "08:15", "--name", "Up", "-d", "tea"});
  // 08:15 is 45 minutes after 07:30, so 14 h 3 min becomes 14 h 48 min.
  EXPECT_EQ(o.out, "Updated alarm 1 'Up'; next ring Mon 4 Jan 08:15 (in 14 h 48 min)\n") << o.err;
  o = run({"edit", "1", "--when", "7:30"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "lumoctl: Time must be in HH:MM format (00:00-23:59)\n");
  o = run({"edit", "1", "--name", " "});
  EXPECT_EQ(o.err, "lumoctl: Name is required\n");
  // Only --when is given, so the name and description set by the first edit must survive, as they
  // must the two refused edits between.
  o = run({"edit", "1", "--when", "*/5 * * * *", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  const json edited = json::parse(o.out);
  EXPECT_EQ(edited["trigger"], "*/5 * * * *");
  EXPECT_EQ(edited["name"], "Up");
  EXPECT_EQ(edited["description"], "tea");

  o = run({"off", "2", "1"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The lines follow the order of the arguments, 2 before 1, not that of the ids.
  EXPECT_EQ(o.out, "Alarm 2 'Work' off\nAlarm 1 'Up' off\n");
  // Already off: said again, not switched back on.
  o = run({"off", "2", "--json"});
  // One id gives a single JSON object; several, as with "on 1 3" below, give an array.
  EXPECT_EQ(json::parse(o.out)["enabled"], false);
  // Nothing is left to ring: 1 and 2 were just switched off, 3 was created with --off and 4 has no
  // date that exists. The status is 1 although this is an answer on stdout, so a script can tell
  // the cases apart.
  o = run({"next"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "No alarm will ring.\n");
  o = run({"next", "--json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "{\"alarm\":null,\"at\":null}\n");
  o = run({"on", "2"});
  EXPECT_EQ(o.out, "Alarm 2 'Work' on; next ring Mon 4 Jan 07:30 (in 14 h 3 min)\n");
  o = run({"on", "1", "3", "--json"});
  const json both = json::parse(o.out);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["enabled"], true);
  EXPECT_EQ(both[1]["enabled"], true);

  // A wrong id among good ones: the others are done, the status says one was not.
  o = run({"rm", "3", "99", "4"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Deleted alarm 3 'NY'\nDeleted alarm 4 'Never'\n");
  EXPECT_EQ(o.err, "lumoctl: no alarm 99\n");
  // Alarm 3 has just been deleted, so each command that takes an id must name it as missing. The
  // first list spells out its type because the bare braces after it give the compiler nothing to
  // deduce one from.
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{"on", "3"},
                                             {"off", "3"},
                                             {"rm", "3"},
                                             {"edit", "3", "--name", "x"}}) {
    o = run(args);
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_EQ(o.err, "lumoctl: no alarm 3\n") << args[0];
    EXPECT_EQ(o.out, "");
  }
  o = run({"list", "--json"});
  // Alarms 1 and 2 remain; callers go on to use alarm 1.
  EXPECT_EQ(json::parse(o.out).size(), 2u);
}

// localPort_ is unset and the store has no host in its settings, so the commands work on the file
// directly.
TEST_F(LumoctlRun, EveryCommandOnABareStore) {
  exerciseEveryCommand([this](std::vector<std::string_view> a) { return run(a); });
  // A description can be emptied in the store itself.
  const Outcome o = run({"edit", "1", "-d", "", "--json"});
  EXPECT_EQ(json::parse(o.out)["description"], "") << o.err;
}

// The host's store lies in another directory than the fixture's, so a command that wrongly fell
// back to the local store would leave a file in dir_ and be caught.
TEST_F(LumoctlRun, EveryCommandThroughAHostGivenByURL) {
  lumo_test::TempDir hostDir;
  Host host(hostDir / "lumo.db", "s3cret");
  const std::string url = host.URL();
  const std::string password = writePassword("s3cret\n");
  exerciseEveryCommand([&](std::vector<std::string_view> a) {
    // The options that choose the host go before the command's own words. `a` is a copy, so the
    // script's arguments stay as they were; url and password outlive each call.
    a.insert(a.begin(), {"--url", url, "--password-file", password});
    return run(a);
  });
  EXPECT_GT(host.changes, 0);
  // Nothing was written to the local store.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lumo.db"));

  // The API keeps a text sent empty, so emptying one is refused rather than pretended.
  Outcome o = run({"--url", url, "--password-file", password, "edit", "1", "-d", ""});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "lumoctl: a description cannot be emptied through the API\n");

  // "-" takes the password from standard input, here the second argument of run.
  o = run({"--url", url, "--password-file", "-", "list"}, "wrong\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, fmt::format("lumoctl: the host at {} refused the password\n", url));
  o = run({"--url", url, "--password-file", (dir_ / "missing").string(), "list"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("lumoctl: read password file ")) << o.err;

  // The address stays valid text after the stop, but nothing listens there: the command must fail
  // without printing that an alarm was made.
  host.Stop();
  o = run({"--url", url, "--password-file", password, "add", "07:30", "Late"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, fmt::format("lumoctl: the host at {} is unreachable\n", url));
}

TEST_F(LumoctlRun, ARunningLumoOfThisStoreIsUsedThroughItsAPI) {
  // No password is passed to the commands below, so they have to find it in the store's settings;
  // the host gets the same one directly.
  setSetting("api_password", "pw");
  Host host(dir_ / "lumo.db", "pw");
  localPort_ = host.Port();
  Outcome o = run({"add", "07:30", "Wake"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Created alarm 1 'Wake'; next ring Mon 4 Jan 07:30 (in 14 h 3 min)\n");
  o = run({"off", "1"});
  EXPECT_EQ(o.out, "Alarm 1 'Wake' off\n");
  o = run({"rm", "1"});
  EXPECT_EQ(o.out, "Deleted alarm 1 'Wake'\n");
  // Each change went through the host, which told its interface.
  EXPECT_EQ(host.changes, 3);

  // Once the host has stopped, the store itself answers.
  host.Stop();
  o = run({"list"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "No alarms.\n");
}

// Here the host is named by server_url in the local store, with neither --url nor a local port
// set.
TEST_F(LumoctlRun, ClientModeActsOnTheHostInTheSettings) {
  lumo_test::TempDir hostDir;
  Host host(hostDir / "lumo.db", "pass");
  setSetting("server_url", host.URL());
  setSetting("server_password", "pass");
  Outcome o = run({"add", "07:30", "Remote"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(host.changes, 1);
  o = run({"list", "--json"});
  EXPECT_EQ(json::parse(o.out)[0]["name"], "Remote");

  // Unlike a stopped host of the store's own, a stopped remote one is an error: the local store
  // does not stand in for it.
  host.Stop();
  o = run({"next"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, fmt::format("lumoctl: the host at {} is unreachable\n", host.URL()));
}

TEST_F(LumoctlRun, CheckCronSaysOKAndTheNextRingsOrTheParsersWords) {
  Outcome o = run({"check-cron", "30 7 * * 1-5"});
  EXPECT_EQ(o.status, 0);
  // Five rings are shown. Tuesday's is 14 h 3 min plus 24 h away, and once days are shown the
  // minutes are dropped: 1 d 14 h.
  EXPECT_EQ(o.out,
            "OK\n"
            "Mon 4 Jan 07:30 (in 14 h 3 min)\n"
            "Tue 5 Jan 07:30 (in 1 d 14 h)\n"
            "Wed 6 Jan 07:30 (in 2 d 14 h)\n"
            "Thu 7 Jan 07:30 (in 3 d 14 h)\n"
            "Fri 8 Jan 07:30 (in 4 d 14 h)\n");
  // Days of the week run from 0 to 6, so 7 is refused as a Sunday. The parser's words go to
  // stdout, without the "lumoctl: " prefix.
  o = run({"check-cron", "0 7 * * 7"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "end of range (7) above maximum (6): 7\n");
  // 31 February is well formed, so the check succeeds even though no ring is ever found.
  o = run({"check-cron", "0 0 31 2 *"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "OK\nIt never rings within five years.\n");
  // No store is opened for a check.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lumo.db"));
}

TEST_F(LumoctlRun, AnUnreadableRowIsNamedAndTheOthersListed) {
  ASSERT_EQ(run({"add", "07:30", "Wake"}).status, 0);
  ASSERT_EQ(run({"add", "08:00", "Later"}).status, 0);
  // A plain SQLite connection plants a creation time that cannot be read as one.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "lumo.db").c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "UPDATE alarms SET created_at = 'whenever' WHERE id = 1", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const Outcome o = run({"list", "--json"});
  EXPECT_EQ(o.status, 0);
  // The good row still arrives as valid JSON on stdout with status 0; the bad one is told of on
  // stderr only, so output piped elsewhere stays parseable.
  EXPECT_EQ(json::parse(o.out).size(), 1u);
  EXPECT_EQ(o.err, "lumoctl: 1 alarm could not be read (id 1)\n");
}

// A directory cannot be opened as a database by any user, root included, which file permissions
// would not ensure.
TEST_F(LumoctlRun, AnUnusableStoreIsSaid) {
  std::filesystem::create_directories(dir_ / "lumo.db");  // a directory where the file should be
  const Outcome o = run({"list"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("lumoctl: open database: ")) << o.err;
  EXPECT_EQ(o.out, "");
}

// The kernel's tables as /proc/net shows them: who listens where a connection
// to 127.0.0.1:9119 would land.
TEST(LumoctlLocalApi, OnlyThisUsersListenerOnLoopbackCounts) {
  // The heading line comes before the rows in both tables and must not be taken for a listener.
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto row = [](std::string local, std::string state, int uid) {
    return fmt::format(
        "   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000 {:>5} "
        "0 12345 1 0000000000000000 100 0 0 10 0\n",
        local, state, uid);
  };
  // What the IPv4 and IPv6 tables hold after their heading, and the verdict expected from the two
  // together.
  struct Case {
    std::string tcp, tcp6;
    cli::Listener want;
  };
  const std::vector<Case> cases = {
      {"", "", cli::Listener::None},
      {row("0100007F:239F", "0A", 1000), "", cli::Listener::Mine},
      {row("00000000:239F", "0A", 1000), "", cli::Listener::Mine},
      {"", row("00000000000000000000000000000000:239F", "0A", 1000), cli::Listener::Mine},
      {"", row("0000000000000000FFFF00000100007F:239F", "0A", 1000), cli::Listener::Mine},
      // Another user's listener gets nothing from us, the password least of all.
      {row("0100007F:239F", "0A", 1001), "", cli::Listener::Others},
      {row("00000000:239F", "0A", 1000), row("00000000000000000000000000000000:239F", "0A", 0),
       cli::Listener::Others},
      // Not listening, another port, an address a loopback connection does not reach.
      {row("0100007F:239F", "01", 1000), "", cli::Listener::None},
      {row("0100007F:23A0", "0A", 1000), "", cli::Listener::None},
      {row("0500A8C0:239F", "0A", 1000), "", cli::Listener::None},
      {"", row("00000000000000000000000001000000:239F", "0A", 1000), cli::Listener::None},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Asked for port 9119 on behalf of uid 1000, the user whose rows count as Mine.
    EXPECT_EQ(cli::LoopbackListenerIn(head + cases[i].tcp, head + cases[i].tcp6, 9119, 1000),
              cases[i].want);
  }
}

}  // namespace
