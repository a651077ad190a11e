// The cron-check tool, run as a child with its input on a pipe.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string RunTool(const std::string& input, const std::string& args = "") {
  const std::string cmd = "printf '" + input + "' | '" CRON_CHECK_BIN "' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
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
    EXPECT_EQ(RunTool("* * * * *\\n", std::string(args) + " 2>/dev/null"), "") << args;
  }
}

}  // namespace
