// The lumo-cron-check tool, run as a child with its input on a pipe.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

struct Answer {
  std::string out;
  int status = -1;  // the exit status, -1 when the tool did not exit normally
};

Answer RunCheck(const std::string& input, const std::string& args = "") {
  const std::string cmd = "printf '" + input + "' | '" CRON_CHECK_BIN "' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {"popen failed"};
  Answer a;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) a.out.append(buf, n);
  const int raw = pclose(p);
  if (raw != -1 && WIFEXITED(raw)) a.status = WEXITSTATUS(raw);
  return a;
}

std::string RunTool(const std::string& input, const std::string& args = "") {
  return RunCheck(input, args).out;
}

TEST(CronCheck, PrintsOkOrTheParsersMessagePerLine) {
  EXPECT_EQ(RunTool("0 7 * * 7\\n*/0 * * * *\\nMON-FRI\\n0 7 * * mon-fri\\n\\n"),
            "end of range (7) above maximum (6): 7\n"
            "step of range should be a positive number: */0\n"
            "expected exactly 5 fields, found 1: [MON-FRI]\n"
            "OK\n"
            "empty spec string\n");
}

TEST(CronCheck, ListsActivationsWithTheirOffsets) {
  EXPECT_EQ(RunTool("0 3 * * *\\r\\n30 2 * * *\\nTZ=Asia/Kathmandu 0 0 1 1 *\\n0 0 30 2 *\\n",
                    "--next 2 --from 2026-03-28T12:00 --tz Europe/Berlin"),
            "OK\n2026-03-29 03:00 +0200\n2026-03-30 03:00 +0200\n"
            "OK\n2026-03-29 03:00 +0200\n2026-03-30 02:30 +0200\n"
            "OK\n2027-01-01 00:00 +0545\n2028-01-01 00:00 +0545\n"
            "OK\nno further activation within five years\n");
  EXPECT_EQ(RunTool("30 2 * * *\\n", "--tz Europe/Berlin --from 2026-10-25T00:00 --next 3"),
            "OK\n2026-10-25 02:30 +0200\n2026-10-26 02:30 +0100\n2026-10-27 02:30 +0100\n");
}

// Across daylight-saving changes the tool lists what the alarm clock rings: a
// skipped minute at the end of the gap, once; a repeated one at its first pass.
TEST(CronCheck, ListsDaylightSavingChangesAsTheyRing) {
  struct Case {
    const char* expr;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"30 2 * * *", "--tz Europe/Berlin --from 2027-03-28T00:00 --next 2",
       "OK\n2027-03-28 03:00 +0200\n2027-03-29 02:30 +0200\n"},
      {"*/15 2 * * *", "--tz Europe/Berlin --from 2027-03-28T00:00 --next 2",
       "OK\n2027-03-28 03:00 +0200\n2027-03-29 02:00 +0200\n"},
      {"0 * * * *", "--tz Europe/Berlin --from 2027-10-31T01:30 --next 3",
       "OK\n2027-10-31 02:00 +0200\n2027-10-31 03:00 +0100\n2027-10-31 04:00 +0100\n"},
      {"30 1 * * *", "--tz America/New_York --from 2027-11-07T00:00 --next 2",
       "OK\n2027-11-07 01:30 -0400\n2027-11-08 01:30 -0500\n"},
      {"15 2 * * *", "--tz Australia/Lord_Howe --from 2027-10-03T00:00 --next 2",
       "OK\n2027-10-03 02:30 +1100\n2027-10-04 02:15 +1100\n"},
      // A POSIX rule, as TZ may hold it.
      {"30 2 * * *", "--tz EST5EDT,M3.2.0,M11.1.0 --from 2027-03-14T00:00 --next 2",
       "OK\n2027-03-14 03:00 -0400\n2027-03-15 02:30 -0400\n"},
      {"0 * * * *", "--tz EST5EDT,M3.2.0,M11.1.0 --from 2027-11-07T00:30 --next 3",
       "OK\n2027-11-07 01:00 -0400\n2027-11-07 02:00 -0500\n2027-11-07 03:00 -0500\n"},
      {"0 12 * * *", "--tz JST-9 --from 2027-01-01T00:00 --next 1", "OK\n2027-01-01 12:00 +0900\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunTool(std::string(c.expr) + "\n", c.args), c.want) << c.expr << " " << c.args;
  }
}

TEST(CronCheck, RefusesBadArguments) {
  for (const char* args :
       {"--tz Nowhere/Land", "--tz EST5EDT,M13.2.0,M11.1.0", "--tz EST5EDT,M3.2.0", "--tz EST99",
        "--from 2026-13-01T00:00", "--next x", "--from 2026-01-01T00:00x",
        "--from 2026-02-30T00:00", "--from 2026-01-01 00:00", "--bogus", "--next"}) {
    const Answer a = RunCheck("* * * * *\\n", std::string(args) + " 2>/dev/null");
    EXPECT_EQ(a.out, "") << args;
    EXPECT_EQ(a.status, 2) << args;
  }
}

// A script tests the answer by the exit status: 1 as soon as one line is refused,
// wherever it stands, while every line still gets its answer.
TEST(CronCheck, ExitStatusSaysWhetherEveryLineWasAccepted) {
  struct Case {
    const char* input;
    int status;
    int answers;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", 0, 0},
           {"0 7 * * 1-5\\n", 0, 1},
           {"0 7 * * 1-5\\nTZ=Europe/Berlin 0 7 * * *\\n0 0 30 2 *\\n", 0, 3},
           {"0 7 * * 7\\n", 1, 1},
           {"0 7 * * 7\\n* * * * *\\n", 1, 2},
           {"* * * * *\\n@daily\\n* * * * *\\n", 1, 3},
           {"* * * * *\\n\\n", 1, 2},
           {"* * * * *\\n* * * *", 1, 2},
       }) {
    const Answer a = RunCheck(c.input, "--next 0");
    EXPECT_EQ(a.status, c.status) << c.input;
    EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), c.answers) << c.input;
  }
  // The listing of activations does not change the answer.
  EXPECT_EQ(
      RunCheck("30 7 * * 1-5\\n0 7 * * 7\\n", "--next 1 --from 2026-01-01T00:00 --tz UTC").status,
      1);
}

}  // namespace
