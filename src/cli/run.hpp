#pragma once
// lumoctl: runs one command line against the alarms, wherever they are served,
// and says how it went in the exit status.

#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "api/client.hpp"
#include "base/timezone.hpp"
#include "db/alarm.hpp"

namespace cli {

// The port a host-mode lumo serves its API on.
inline constexpr int kApiPort = 9119;

// What a run reads and writes besides its arguments; the program fills it from
// the process, tests with their own.
struct Context {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;  // for --password-file -
  base::Zone zone;
  std::function<db::TimePoint()> now;
  std::string_view version;
  // The database; nothing for ~/.config/lumo/lumo.db.
  std::optional<std::filesystem::path> dbPath;
  // Where a lumo of this machine would serve the store; nothing: never looked for.
  std::optional<int> localApiPort = kApiPort;
  std::chrono::milliseconds clientTimeout = api::kClientTimeout;
};

// The exit status: kExitOk, kExitFailed or kExitUsage (cli/args.hpp).
int Run(std::span<const std::string_view> args, Context& ctx);

}  // namespace cli
