// The command line as lumoctl reads it: every command, the options that go with
// it, and each refusal with its reason and exit status.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/run.hpp"

namespace {

using cli::Command;
using cli::Invocation;

// Parses a line that is expected to be accepted. A refusal is recorded as a test failure with its
// message, and a default Invocation is returned so that the caller's comparison can go on without
// reading a missing value. The message is only built when the check fails, so error() is not
// called on a successful parse.
Invocation parse(std::vector<std::string_view> args) {
  auto parsed = cli::ParseArgs(args);
  EXPECT_TRUE(parsed.invocation) << parsed.invocation.error().message();
  return parsed.invocation ? *parsed.invocation : Invocation{};
}

// The arguments are views and own no text; the string literals in the table outlive them. The
// wanted Invocation is compared as a whole, so a field left out of a row must still have its
// default after parsing, which also catches an option that sets something it should not.
struct Accepted {
  std::vector<std::string_view> args;
  Invocation want;
};

TEST(LumoctlArgs, EveryCommandReadsItsArgumentsAndOptions) {
  // Options are accepted before or after the command. Only the first "=" splits an option from its
  // value, so --description=a=b gives "a=b". A lone "-" counts as an ordinary argument, and a help
  // option after a command turns the whole line into Help, with that command kept in helpFor.
  const std::vector<Accepted> cases = {
      {{"list"}, {.command = Command::List}},
      {{"list", "--json"}, {.command = Command::List, .json = true}},
      {{"--json", "list"}, {.command = Command::List, .json = true}},
      {{"next"}, {.command = Command::Next}},
      {{"next", "--json"}, {.command = Command::Next, .json = true}},
      {{"add", "07:30", "Wake"}, {.command = Command::Add, .when = "07:30", .name = "Wake"}},
      {{"add", "30 7 * * 1-5", "Work", "-d", "coffee", "-s", "/x.ogg", "--off", "--json"},
       {.command = Command::Add,
        .json = true,
        .when = "30 7 * * 1-5",
        .name = "Work",
        .description = "coffee",
        .sound = "/x.ogg",
        .off = true}},
      {{"add", "--description=a=b", "07:30", "Wake", "--sound", ""},
       {.command = Command::Add,
        .when = "07:30",
        .name = "Wake",
        .description = "a=b",
        .sound = ""}},
      // After "--" a name may start with a dash.
      {{"add", "07:30", "--", "-x-"}, {.command = Command::Add, .when = "07:30", .name = "-x-"}},
      {{"add", "07:30", "-"}, {.command = Command::Add, .when = "07:30", .name = "-"}},
      {{"edit", "7", "--when", "08:00"}, {.command = Command::Edit, .ids = {7}, .when = "08:00"}},
      {{"edit", "7", "--name", "N", "-d", "", "-s", "default", "--json"},
       {.command = Command::Edit,
        .json = true,
        .ids = {7},
        .name = "N",
        .description = "",
        .sound = "default"}},
      {{"rm", "1", "2", "3"}, {.command = Command::Remove, .ids = {1, 2, 3}}},
      {{"on", "4"}, {.command = Command::On, .ids = {4}}},
      {{"off", "4", "5", "--json"}, {.command = Command::Off, .json = true, .ids = {4, 5}}},
      {{"check-cron", "TZ=UTC 0 7 * * *"},
       {.command = Command::CheckCron, .cronExpr = "TZ=UTC 0 7 * * *"}},
      {{"--help"}, {.command = Command::Help}},
      {{"-h"}, {.command = Command::Help}},
      {{"help"}, {.command = Command::Help}},
      {{"help", "add"}, {.command = Command::Help, .helpFor = Command::Add}},
      {{"add", "--help"}, {.command = Command::Help, .helpFor = Command::Add}},
      {{"rm", "-h"}, {.command = Command::Help, .helpFor = Command::Remove}},
      {{"--version"}, {.command = Command::Version}},
      {{"-V"}, {.command = Command::Version}},
      {{"--url", "http://h:9119", "list"}, {.command = Command::List, .url = "http://h:9119"}},
      {{"list", "--url=http://h:9119", "--password-file", "/p"},
       {.command = Command::List, .url = "http://h:9119", .passwordFile = "/p"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    // Names the failing row in the output, including failures recorded inside parse().
    SCOPED_TRACE(line);
    EXPECT_EQ(parse(c.args), c.want);
  }
}

// One line that must be refused. The reason is compared in full and without the "lumoctl: "
// prefix, which Run() puts in front of it; the usage is compared only by its beginning.
struct Refused {
  std::vector<std::string_view> args;
  std::string reason;
  std::string usage;  // the start of the usage line shown under it
};

TEST(LumoctlArgs, RefusalsSayWhyAndShowTheUsage) {
  // Shown when the command is missing or unknown, and also when an option is unknown, lacks its
  // value or has one it does not take, even if the command is fine. So "list --jsn" gives this
  // line, while "list --off", a real option with the wrong command, gives the one for list.
  const std::string general = "Usage: lumoctl [--url URL";
  // A near miss gets a suggestion, a word like "frobnicate" gets none. Ids must be plain positive
  // numbers: 0, "+3" and a 20-digit value too large for 64 bits are all refused. In the unquoted
  // cron line, "30" and "7" are taken as WHEN and NAME, so the first "*" is the argument the
  // message names.
  const std::vector<Refused> cases = {
      {{}, "no command given", general},
      {{"--json"}, "no command given", general},
      {{"ad"}, "unknown command 'ad'; did you mean 'add'?", general},
      {{"lst"}, "unknown command 'lst'; did you mean 'list'?", general},
      {{"chek-cron"}, "unknown command 'chek-cron'; did you mean 'check-cron'?", general},
      {{"frobnicate"}, "unknown command 'frobnicate'", general},
      {{"help", "nxt"}, "unknown command 'nxt'; did you mean 'next'?", general},
      {{"help", "add", "rm"}, "'help' takes one command", "Usage: lumoctl help"},
      {{"list", "--jsn"}, "unknown option '--jsn'; did you mean '--json'?", general},
      {{"add", "07:30", "W", "-x"}, "unknown option '-x'", general},
      {{"add", "07:30", "W", "-d"}, "option '-d' needs a value", general},
      {{"add", "07:30", "W", "--off=yes"}, "option '--off' takes no value", general},
      {{"list", "extra"}, "'list' takes no arguments", "Usage: lumoctl list"},
      {{"next", "1"}, "'next' takes no arguments", "Usage: lumoctl next"},
      {{"add"}, "'add' needs WHEN and NAME", "Usage: lumoctl add WHEN NAME"},
      {{"add", "07:30"}, "'add' needs WHEN and NAME", "Usage: lumoctl add"},
      {{"add", "30", "7", "*", "*", "*", "Wake"},
       "'add' takes WHEN and NAME, not also '*' (quote words with spaces)",
       "Usage: lumoctl add"},
      {{"add", "07:30", "W", "--when", "08:00"},
       "option '--when' does not go with 'add'",
       "Usage: lumoctl add"},
      {{"rm", "1", "--json"}, "option '--json' does not go with 'rm'", "Usage: lumoctl rm"},
      {{"check-cron", "* * * * *", "--json"},
       "option '--json' does not go with 'check-cron'",
       "Usage: lumoctl check-cron"},
      {{"list", "--off"}, "option '--off' does not go with 'list'", "Usage: lumoctl list"},
      {{"edit"}, "'edit' needs an alarm id", "Usage: lumoctl edit"},
      {{"edit", "1", "2", "--name", "x"}, "'edit' takes one alarm id", "Usage: lumoctl edit"},
      {{"edit", "1"}, "'edit' needs at least one of --when, --name, -d, -s", "Usage: lumoctl edit"},
      {{"edit", "x", "--name", "n"}, "'x' is not an alarm id", "Usage: lumoctl edit"},
      {{"rm"}, "'rm' needs at least one alarm id", "Usage: lumoctl rm"},
      {{"on"}, "'on' needs at least one alarm id", "Usage: lumoctl on"},
      {{"off", "1", "two"}, "'two' is not an alarm id", "Usage: lumoctl off"},
      {{"rm", "0"}, "'0' is not an alarm id", "Usage: lumoctl rm"},
      {{"rm", "+3"}, "'+3' is not an alarm id", "Usage: lumoctl rm"},
      {{"rm", "99999999999999999999"},
       "'99999999999999999999' is not an alarm id",
       "Usage: lumoctl rm"},
      {{"check-cron"},
       "'check-cron' takes one expression (quote it: '30 7 * * 1-5')",
       "Usage: lumoctl check-cron"},
      {{"check-cron", "30", "7"},
       "'check-cron' takes one expression (quote it: '30 7 * * 1-5')",
       "Usage: lumoctl check-cron"},
      {{"list", "--password-file", "/p"}, "--password-file goes with --url", "Usage: lumoctl list"},
      {{"list", "--url", ""}, "--url needs an address", "Usage: lumoctl list"},
      {{"list", "--url", "http://me:secret@h:9119/"},
       "--url must not hold a password; give it with --password-file",
       "Usage: lumoctl list"},
      {{"--url"}, "option '--url' needs a value", general},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    auto parsed = cli::ParseArgs(c.args);
    // Has to stop the test rather than just record a failure, because the next line reads error(),
    // which is only there when parsing was refused.
    ASSERT_FALSE(parsed.invocation);
    EXPECT_EQ(parsed.invocation.error().message(), c.reason);
    EXPECT_TRUE(parsed.usage.starts_with(c.usage)) << parsed.usage;

    // And as the program says it: the reason, the usage line, exit status 2, nothing on stdout.
    std::ostringstream out, err;
    std::istringstream in;
    // The context refers to the streams declared above, so they must outlive it. They are made
    // anew for each row, which keeps one row's output out of the next, and the clock is fixed so
    // that nothing depends on the current time.
    cli::Context ctx{.out = out, .err = err, .in = in, .now = [] { return db::TimePoint{}; }};
    ctx.localApiPort.reset();
    EXPECT_EQ(cli::Run(c.args, ctx), cli::kExitUsage);
    EXPECT_EQ(out.str(), "");
    // Built from the full usage line that ParseArgs returned, not from the prefix in the table, so
    // the program has to print exactly what the parser reported.
    EXPECT_EQ(err.str(), "lumoctl: " + c.reason + "\n" + parsed.usage + "\n");
  }
}

TEST(LumoctlArgs, HelpAndVersionNeedNoStore) {
  std::ostringstream out, err;
  std::istringstream in;
  // The database path lies in a directory that is not expected to exist, so a command that tried
  // to open the store would be likely to fail. One context serves all three runs.
  cli::Context ctx{.out = out,
                   .err = err,
                   .in = in,
                   .now = [] { return db::TimePoint{}; },
                   .version = "9.8.7",
                   .dbPath = "/nonexistent/dir/lumo.db"};
  std::vector<std::string_view> version = {"--version"};
  EXPECT_EQ(cli::Run(version, ctx), cli::kExitOk);
  EXPECT_EQ(out.str(), "lumoctl 9.8.7\n");

  // Drops the text of the previous run, so the checks that follow see only the new output. The
  // error stream is not emptied, which lets the last check cover all three runs.
  out.str("");
  std::vector<std::string_view> help = {"--help"};
  EXPECT_EQ(cli::Run(help, ctx), cli::kExitOk);
  for (std::string_view command :
       {"list", "next", "add", "edit", "rm", "on", "off", "check-cron"}) {
    // The line break, the two spaces and the space after the name tie the match to the start of an
    // entry in the command list. A short name such as "on" therefore cannot be found inside a
    // longer word.
    EXPECT_NE(out.str().find("\n  " + std::string(command) + " "), std::string::npos) << command;
  }
  out.str("");
  std::vector<std::string_view> helpEdit = {"help", "edit"};
  EXPECT_EQ(cli::Run(helpEdit, ctx), cli::kExitOk);
  EXPECT_TRUE(out.str().starts_with("Usage: lumoctl edit ID [--when WHEN]")) << out.str();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
