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
            "OK\n2026-03-30 02:30 +0200\n2026-03-31 02:30 +0200\n"
            "OK\n2027-01-01 00:00 +0545\n2028-01-01 00:00 +0545\n"
            "OK\nno further activation within five years\n");
  EXPECT_EQ(RunTool("30 2 * * *\\n", "--tz Europe/Berlin --from 2026-10-25T00:00 --next 3"),
            "OK\n2026-10-25 02:30 +0200\n2026-10-25 02:30 +0100\n2026-10-26 02:30 +0100\n");
}

TEST(CronCheck, RefusesBadArguments) {
  for (const char* args :
       {"--tz Nowhere/Land", "--from 2026-13-01T00:00", "--next x", "--from 2026-01-01T00:00x",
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
