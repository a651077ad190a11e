// The built program: the help option, and the start-up up to the choice of mode.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"

#ifndef LUMO_BINARY
#error "LUMO_BINARY must name the built lumo program"
#endif

namespace {

// Runs the built lumo program as a child process and checks what it prints, how it exits and which
// files it leaves. runLumo gives it an environment of its own, collects both output streams
// through pipes into an Outcome, and stops it at a time limit or once a condition holds. Through
// HOME a test decides which database a start finds, if any. Help, version and failed starts must
// end by themselves; other starts may go on running, so their tests wait for a file or a message
// and then have the process killed.
struct Outcome {
  // Also empty when until stopped the run, when a signal ended the program, or when it could not
  // be spawned.
  std::optional<int> status;  // nullopt: still running at the limit and killed
  std::string out, err;
};

// Runs lumo with the given arguments and HOME (nullptr: unset), stdin on /dev/null.
// Stops it after `limit` when it has not ended, or once `until` holds.
Outcome runLumo(const std::vector<std::string>& args, const char* home,
                std::chrono::seconds limit = std::chrono::seconds(20),
                const std::function<bool(const Outcome&)>& until = {}) {
  int out[2], err[2];
  // O_CLOEXEC closes these descriptors in the child at exec; the copies that dup2 puts on 1 and 2
  // don't carry the flag and stay open.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<std::string> argStore = {LUMO_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argStore is complete, as a later insertion could move the strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets this environment and nothing from the test's own, so without home HOME is
  // really unset.
  std::vector<std::string> envStore = {"TZ=UTC", "PATH=/usr/bin:/bin", "TERM=dumb"};
  if (home) envStore.push_back(std::string("HOME=") + home);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, LUMO_BINARY, &fa, nullptr, argv.data(), envp.data());
  // The parent closes its write ends too; otherwise the pipes would never report their end and the
  // loop below would go on after the child is gone.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << LUMO_BINARY << ": " << rc;
    ::close(out[0]);
    ::close(err[0]);
    return o;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    auto now = std::chrono::steady_clock::now();
    // After the kill the loop still drains both pipes, so output written before it is kept.
    if (!killed && (now >= deadline || (until && until(o)))) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Wakes after 100 ms even without output, because until may watch a file and the deadline has
    // to be noticed in silence.
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a stream closed below drops out. A hang-up is read as
      // well: data still in the pipe comes first, then a read of 0 marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) o.status = WEXITSTATUS(status);
  return o;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb\n" gives two.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

TEST(LumoHelp, PrintsTheFiftySixLinesAndTouchesNothing) {
  // The first argument decides; what follows it is ignored.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-h", "--other", "x"}}) {
    dbtest::TempDir home;
    Outcome o = runLumo(args, home.path().c_str());
    ASSERT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.err, "");
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    auto l = lines(o.out);
    ASSERT_EQ(l.size(), 56u);
    EXPECT_EQ(l[0], "lumo - TUI alarm clock with REST API");
    EXPECT_EQ(l[3], "  lumo           Start the TUI (API server runs on :9119 in host mode)");
    EXPECT_EQ(l[4], "  lumo --help    Show this help");
    EXPECT_EQ(l[11].rfind("    - Server URL: empty = host mode, or http://", 0), 0u) << l[11];
    EXPECT_EQ(l[16].rfind("API endpoints (http://", 0), 0u) << l[16];
    EXPECT_EQ(l[27],
              "      -d '{\"name\": \"Standup\", \"time\": \"09:00\", \"trigger\": \"once\"}'");
    EXPECT_EQ(l[45], "  With authentication (if API password is set):");
    EXPECT_EQ(l[48], "TUI keybindings:");
    EXPECT_EQ(l[53], "  space      Toggle enabled");
    EXPECT_EQ(l[55], "  q          Quit");
    for (int i : {1, 5, 9, 15, 17, 20, 23, 28, 33, 38, 41, 44, 47}) {
      EXPECT_EQ(l[static_cast<size_t>(i)], "") << "line " << i + 1;
    }
    // A normal start creates its database under .config, so its absence shows that help ended
    // before that step.
    EXPECT_FALSE(fileExists(home / ".config"));
  }
}

TEST(LumoVersion, PrintsTheVersionAndTouchesNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"-V", "x"}, {"--version", "--help"}}) {
    dbtest::TempDir home;
    Outcome o = runLumo(args, home.path().c_str());
    ASSERT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out, "lumo " LUMO_VERSION "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fileExists(home / ".config"));
  }
}

// Any other first argument starts the program as without arguments.
TEST(LumoStart, OtherFirstArgumentsStartNormally) {
  // Near misses: wrong case, wrong number of dashes, an attached value, or the option in second
  // place. Each must go on to open the database.
  const std::vector<std::vector<std::string>> cases = {
      {"--HELP"}, {"-help"}, {"---help"},   {"--h"},         {"x", "--help"},
      {"-H"},     {"-v"},    {"--Version"}, {"--version=1"}, {"x", "--version"}};
  for (const auto& args : cases) {
    dbtest::TempDir home;
    const auto file = home / ".config/lumo/lumo.db";
    // Later start-up steps may keep it running without a terminal: stop it once
    // the database is there.
    Outcome o = runLumo(args, home.path().c_str(), std::chrono::seconds(20),
                        [&](const Outcome&) { return fileExists(file); });
    EXPECT_EQ(o.out.find("lumo - TUI alarm clock"), std::string::npos) << args[0];
    EXPECT_TRUE(fileExists(file)) << args[0];
  }
}

TEST(LumoStart, FirstStartCreatesTheDatabaseOwnerOnly) {
  dbtest::TempDir home;
  // The umask belongs to the whole process and is inherited by the child, so it is put back after
  // the run. Under 022 a file created with 0666 would end up as 0644, so the 0600 expected below
  // has to come from the program.
  mode_t old = ::umask(022);
  Outcome o = runLumo({}, home.path().c_str(), std::chrono::seconds(20),
                      [&](const Outcome&) { return fileExists(home / ".config/lumo/lumo.db"); });
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((home / ".config/lumo/lumo.db").c_str(), &st), 0) << o.err;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home / ".config/lumo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(LumoStart, UnopenableDatabaseExitsOne) {
  dbtest::TempDir dir;
  const auto plain = dir / "file";
  { std::ofstream(plain) << "x"; }
  struct Case {
    const char* home;
    std::string err;
  };
  // Without HOME there is no place for the database, and beneath a plain file no directory can be
  // made. Just the start of each message is compared, since the reason after it may vary.
  const Case cases[] = {
      {nullptr, "Failed to open database: get home dir: "},
      {plain.c_str(), "Failed to open database: create config dir: "},
  };
  for (const auto& c : cases) {
    Outcome o = runLumo({}, c.home);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    EXPECT_EQ(o.err.back(), '\n');
    EXPECT_EQ(o.out, "");
  }
}

TEST(LumoStart, ADamagedDatabaseIsSaidOnStandardError) {
  dbtest::TempDir home;
  const auto file = home / ".config/lumo/lumo.db";
  std::filesystem::create_directories(file.parent_path());
  {
    // The block ends the store's life before the file is damaged.
    auto s = db::Store::OpenPath(file, date::locate_zone("UTC"));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->MarkTriggered(1));
  }
  dbtest::DamageTable(file, "alarm_history");
  // The reason in the parentheses is left open, so the text before and after it is matched
  // separately. Waiting for the closing part means the whole message has arrived before the kill.
  const std::string want = "Database " + file.string() + " is damaged (";
  const std::string end = "); lumo opened it read-only; copy it away and start again\n";
  Outcome o = runLumo({}, home.path().c_str(), std::chrono::seconds(20),
                      [&](const Outcome& now) { return now.err.find(end) != std::string::npos; });
  EXPECT_EQ(o.err.rfind(want, 0), 0u) << o.err;
  EXPECT_NE(o.err.find(end), std::string::npos) << o.err;
}

TEST(LumoStart, StoredServerUrlSelectsClientMode) {
  // A single space counts as a set address: it is neither trimmed nor taken as empty.
  for (const std::string url : {"http://other:9119", " "}) {
    dbtest::TempDir home;
    std::filesystem::create_directories(home / ".config/lumo");
    {
      auto s = db::Store::OpenPath(home / ".config/lumo/lumo.db", date::locate_zone("UTC"));
      ASSERT_TRUE(s);
      ASSERT_TRUE((*s)->SetSetting("server_url", url));
    }
    const std::string want = "Client mode: connecting to " + url + "\n";
    Outcome o = runLumo({}, home.path().c_str(), std::chrono::seconds(20), [&](const Outcome& now) {
      return now.err.find(want) != std::string::npos;
    });
    EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
  }
}

}  // namespace
