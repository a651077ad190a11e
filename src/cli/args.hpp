#pragma once
// lumoctl's command line: the commands, their options and the usage texts, read
// into an Invocation before anything is opened or asked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cli {

// The exit statuses: done, could not be done, the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

enum class Command { Help, Version, List, Next, Add, Edit, Remove, On, Off, CheckCron };

struct Invocation {
  Command command = Command::Help;
  // For Help: the command whose usage is asked for; none for the whole summary.
  std::optional<Command> helpFor;
  bool json = false;
  // Another host's address, and the file its password is read from.
  std::optional<std::string> url;
  std::optional<std::string> passwordFile;
  std::vector<int64_t> ids;  // edit (one), rm, on, off
  // add: WHEN and NAME are always set; edit: only what was given.
  std::optional<std::string> when;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> sound;
  bool off = false;      // add --off
  std::string cronExpr;  // check-cron

  bool operator==(const Invocation&) const = default;
};

// A refused command line comes back as an error whose message is the reason
// ("unknown command 'ad'; did you mean 'add'?"), with the usage line to show under it.
struct Parsed {
  base::Result<Invocation> invocation;
  std::string usage;
};

// The arguments after the program's name.
Parsed ParseArgs(std::span<const std::string_view> args);

// The whole summary (lumoctl --help), and one command's usage (lumoctl help add).
std::string HelpText();
std::string CommandHelp(Command command);

}  // namespace cli
