// lumo in a real terminal when minutes go unseen: stopped with SIGSTOP across
// an alarm's minute, or quit before it and started after it. Within the
// auto-dismiss time the alarm rings late; after it, the status line and the
// callback script are told. Also the next-ring texts and the " ! " mark.
//
// The wall clock is faked with libfaketime through a file that holds an offset
// from the real clock, so that a test can move lumo's clock forward at once
// while lumo is stopped or between two runs. The monotonic clock stays real.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>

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

// Monday 1 June 2026 07:00 UTC, the minute of the test alarm.
const auto kAlarmMinute = date::sys_days{date::year{2026} / 6 / 1} + 7h;

class MissedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFakeTimeLib)) << "libfaketime is missing; scripts/deps installs it";
    bin_ = t_.Home() + "/bin";
    fs::create_directories(bin_);
    ASSERT_NO_FATAL_FAILURE(lumo_e2e::CreateDatabase(t_));
    WriteScript(bin_ + "/lumo-test-hook",
                "printf '%s|%s\\n' \"$1\" \"$2\" >> '" + t_.Home() + "/hook.log'\n");
    // The audio program plays for a while and is stopped by lumo.
    WriteScript(bin_ + "/paplay", "exec sleep 30\n");
    WriteScript(bin_ + "/pactl", "");
  }

  // Sets lumo's wall clock to `at` from now on: the offset from the real clock,
  // written to a new file and renamed, so that a reader never sees half of it.
  void SetClock(std::chrono::system_clock::time_point at) {
    const auto offset =
        std::chrono::duration_cast<std::chrono::seconds>(at - std::chrono::system_clock::now());
    const std::string file = t_.Home() + "/faketime";
    std::ofstream(file + ".new") << (offset.count() >= 0 ? "+" : "") << offset.count() << "\n";
    fs::rename(file + ".new", file);
  }

  // lumo under a shell that tells its exit status and, on Enter, starts it again.
  void StartLumo() {
    const char* path = std::getenv("PATH");
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    ASSERT_TRUE(
        t_.Start({"env", "PATH=" + bin_ + ":" + (path ? path : ""), "sh", "-c",
                  "\"$0\"; echo EXIT=$?; read x; \"$0\"; echo EXIT=$?; sleep 60", LUMO_BINARY},
                 {{"TZ", "UTC"},
                  {"LD_PRELOAD", kFakeTimeLib},
                  {"FAKETIME_TIMESTAMP_FILE", t_.Home() + "/faketime"},
                  {"FAKETIME_NO_CACHE", "1"},
                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                  {"ASAN_OPTIONS", asanOptions}},
                 120, 40));
    ASSERT_NO_FATAL_FAILURE(WaitForLumo());
  }

  void WaitForLumo() {
    ASSERT_TRUE(t_.WaitFor("01 June 2026", 20s)) << "the faked date is not on screen\n"
                                                 << t_.Capture();
    lumo_ = lumo_e2e::LumoPid(t_);
    ASSERT_GT(lumo_, 0);
  }

  // Quits lumo and starts it again under the same shell.
  void Restart(std::chrono::system_clock::time_point at) {
    ASSERT_NO_FATAL_FAILURE(Quit());
    SetClock(at);
    t_.SendKeys({"Enter"});
    ASSERT_NO_FATAL_FAILURE(WaitForLumo());
  }

  // lumo has checked the given minute and recorded it.
  bool Checked(const char* minute) const {
    return PollFor([&] { return Sql(t_, kRecordSql) == minute; });
  }

  std::vector<std::string> HookCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(t_.Home() + "/hook.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  void Quit() {
    t_.SendText("q");
    ++quits_;
    ASSERT_TRUE(t_.WaitFor([&](const std::string& screen) {
      int n = 0;
      for (size_t at = screen.find("EXIT=0"); at != std::string::npos;
           at = screen.find("EXIT=0", at + 1)) {
        ++n;
      }
      return n == quits_;
    })) << t_.Capture();
  }

  static constexpr const char* kRecordSql =
      "SELECT value FROM settings WHERE key = 'last_check_minute'";
  Tmux t_;
  std::string bin_;
  pid_t lumo_ = -1;
  int quits_ = 0;
};

// How the minutes went unseen, how long, and what lumo must do about it.
struct Gap {
  const char* what;
  bool restart;  // quit and start again, rather than SIGSTOP and SIGCONT
  std::chrono::seconds resumeAfterAlarm;
  bool ringsLate;
};

void PrintTo(const Gap& gap, std::ostream* os) {
  *os << gap.what;
}

class MissedGapTest : public MissedTest, public ::testing::WithParamInterface<Gap> {};

TEST_P(MissedGapTest, RingsLateWithinTheTimeoutElseReports) {
  const Gap gap = GetParam();
  Sql(t_,
      "INSERT INTO alarms (name, time, trigger, sound_path) VALUES ('Wake', '07:00', 'once', "
      "'default');"
      "INSERT INTO settings (key, value) VALUES ('timeout_minutes', '5'), "
      "('callback_script', 'lumo-test-hook')");
  SetClock(kAlarmMinute - 30s);
  ASSERT_NO_FATAL_FAILURE(StartLumo());
  ASSERT_TRUE(Checked("2026-06-01T06:59Z")) << Sql(t_, kRecordSql);

  if (gap.restart) {
    ASSERT_NO_FATAL_FAILURE(Restart(kAlarmMinute + gap.resumeAfterAlarm));
  } else {
    ASSERT_EQ(::kill(lumo_, SIGSTOP), 0);
    SetClock(kAlarmMinute + gap.resumeAfterAlarm);
    ASSERT_EQ(::kill(lumo_, SIGCONT), 0);
  }

  if (gap.ringsLate) {
    ASSERT_TRUE(t_.WaitFor("ALARM: Wake")) << t_.Capture();
    ASSERT_TRUE(PollFor([&] { return !HookCalls().empty(); }));
    EXPECT_EQ(HookCalls(), std::vector<std::string>{"start|Wake"});
    // Fired as if due now: recorded and switched off.
    EXPECT_EQ(Sql(t_, "SELECT enabled, last_triggered IS NOT NULL FROM alarms"), "0|1");
    t_.SendKeys({"Enter"});
    ASSERT_TRUE(t_.WaitFor("Alarm 'Wake' dismissed")) << t_.Capture();
  } else {
    ASSERT_TRUE(t_.WaitFor("Missed 'Wake' at 07:00")) << t_.Capture();
    ASSERT_TRUE(PollFor([&] { return !HookCalls().empty(); }));
    EXPECT_EQ(HookCalls(), std::vector<std::string>{"missed|Wake"});
    EXPECT_FALSE(Has(t_.Capture(), "ALARM:")) << t_.Capture();
    // Nothing recorded; the one-shot stays on for tomorrow.
    EXPECT_EQ(Sql(t_, "SELECT enabled, last_triggered IS NULL FROM alarms"), "1|1");
  }
  ASSERT_NO_FATAL_FAILURE(Quit());
}

INSTANTIATE_TEST_SUITE_P(Gaps, MissedGapTest,
                         ::testing::Values(Gap{"StoppedWithinTheTimeout", false, 3min + 10s, true},
                                           Gap{"StoppedBeyondTheTimeout", false, 12min, false},
                                           Gap{"RestartedWithinTheTimeout", true, 2min, true},
                                           Gap{"RestartedBeyondTheTimeout", true, 40min, false}),
                         [](const auto& gap) { return std::string(gap.param.what); });

TEST_F(MissedTest, SavingAndTogglingTellTheNextRing) {
  SetClock(kAlarmMinute - 1h + 5s);  // Monday 06:00:05
  ASSERT_NO_FATAL_FAILURE(StartLumo());
  t_.SendText("a");
  ASSERT_TRUE(t_.WaitFor("Add Alarm")) << t_.Capture();
  t_.SendText("Gym");
  t_.SendKeys({"Tab", "Tab"});
  t_.SendText("07:30");
  t_.SendKeys({"Enter"});
  ASSERT_TRUE(t_.WaitFor("Alarm created; next ring Mon 1 Jun 07:30 (in 1 h 29 min)"))
      << t_.Capture();

  t_.SendText(" ");
  ASSERT_TRUE(t_.WaitFor("Alarm 'Gym' off")) << t_.Capture();
  t_.SendText(" ");
  ASSERT_TRUE(t_.WaitFor("Alarm 'Gym' on; next ring Mon 1 Jun 07:30 (in 1 h 29 min)"))
      << t_.Capture();

  t_.SendText("e");
  ASSERT_TRUE(t_.WaitFor("Edit Alarm")) << t_.Capture();
  t_.SendKeys({"Tab", "Tab", "Tab", "C-u"});
  t_.SendText("0 0 30 2 *");
  t_.SendKeys({"Enter"});
  ASSERT_TRUE(t_.WaitFor("Alarm updated; it never rings")) << t_.Capture();
  ASSERT_NO_FATAL_FAILURE(Quit());
}

TEST_F(MissedTest, AnApiAlarmThatCanNeverRingIsMarked) {
  SetClock(kAlarmMinute - 1h);
  ASSERT_NO_FATAL_FAILURE(StartLumo());
  // The API server may still be starting: a refused connection is tried again.
  e2e::CommandResult r;
  ASSERT_TRUE(PollFor([&] {
    r = e2e::RunCommand({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                         "-X", "POST", "-H", "Content-Type: application/json", "-d",
                         R"({"name": "Sloppy", "time": "7:30", "trigger": "once"})",
                         "http://127.0.0.1:9119/api/alarms"});
    return r.status != 7;
  }));
  ASSERT_EQ(r.out, "201");
  ASSERT_TRUE(t_.WaitFor("Sloppy")) << t_.Capture();
  EXPECT_TRUE(Has(LineWith(t_.Capture(), "Sloppy"), " !  7:30")) << t_.Capture();
  // The API stored what it was given.
  EXPECT_EQ(Sql(t_, "SELECT time, enabled FROM alarms"), "7:30|1");
  ASSERT_NO_FATAL_FAILURE(Quit());
}

}  // namespace
