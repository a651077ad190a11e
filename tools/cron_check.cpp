// lumo-cron-check: reads cron expressions, one a line, and says for each whether
// lumo accepts it; optionally lists the next activations of the accepted ones.
// The exit status tells a script whether every line was accepted.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/timezone.hpp"
#include "scheduler/cron.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: lumo-cron-check [--next N] [--from YYYY-MM-DDTHH:MM] [--tz ZONE]\n"
    "\n"
    "Reads one cron expression per line on standard input and prints, per line,\n"
    "OK or the reason the expression is refused. Exits 0 when every line is\n"
    "accepted, 1 when any line is refused, 2 on a bad argument.\n"
    "\n"
    "  --next N   after each accepted expression, print its next N activations\n"
    "             (strictly after FROM) as wall-clock times of the expression's\n"
    "             zone with their UTC offsets; a wall-clock time that a\n"
    "             daylight-saving change skips is shown at the first minute\n"
    "             after the gap, one that it repeats at its first pass only\n"
    "  --from T   the wall-clock start of the search in ZONE (default: now)\n"
    "  --tz ZONE  the local zone, used for --from and for expressions without\n"
    "             a zone prefix: a zone name (Europe/Berlin) or a POSIX rule\n"
    "             (EST5EDT,M3.2.0,M11.1.0) (default: TZ, else the system's zone)\n";

// Returns the exit status 2 itself, so main can end with a single return statement. The text goes
// to standard error, which keeps standard output for the answers.
int usageError(std::string_view problem) {
  if (!problem.empty()) std::cerr << "lumo-cron-check: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// The range is checked before the cast, so the narrowing to int cannot lose anything. Zero is
// accepted and means no activations are listed.
std::optional<int> readCount(std::string_view text) {
  const auto n = base::ParseInt(text);
  if (!n || *n < 0 || *n > 100000) return std::nullopt;
  return static_cast<int>(*n);
}

// Exactly YYYY-MM-DDTHH:MM, and a real date and time of day.
std::optional<date::local_seconds> readWallTime(std::string_view text) {
  // The length test comes first because the fixed indexes here and in the lambda below rely on 16
  // characters being present.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') {
    return std::nullopt;
  }
  // Takes digits only, so a sign or a space within a field is refused. With at most four digits, n
  // cannot overflow.
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2);
  // Only upper limits are needed, since bare digits cannot give a negative number. 23:59 passes
  // and 24:00 does not.
  if (!y || !mo || !d || !h || !mi || *h > 23 || *mi > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Catches what the digit checks let through, such as month 13 or 2023-02-29, before the date is
  // converted to a day count.
  if (!ymd.ok()) return std::nullopt;
  return date::local_seconds{date::local_days{ymd} + std::chrono::hours{*h} +
                             std::chrono::minutes{*mi}};
}

}  // namespace

int main(int argc, char** argv) {
  int next = 0;
  // Kept as text until all arguments are read, because a later --tz may still change the zone it
  // is to be read in.
  std::optional<std::string> from;
  base::Zone zone;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg != "--next" && arg != "--from" && arg != "--tz") {
      return usageError(fmt::format("unknown argument {}", arg));
    }
    if (i + 1 >= argc) return usageError(fmt::format("{} needs a value", arg));
    // Steps over the value, so it is never examined as an option, even when it begins with dashes.
    std::string value = argv[++i];
    if (arg == "--next") {
      auto n = readCount(value);
      if (!n) {
        return usageError(fmt::format("--next wants a count from 0 to 100000, not {}", value));
      }
      next = *n;
    } else if (arg == "--from") {
      from = value;
    } else {
      // A zone of the system's data, or a POSIX rule as lumo takes it from TZ.
      zone = base::FindZone(value);
      if (zone == nullptr) zone = base::Zone::FromRule(value);
      if (zone == nullptr) return usageError(fmt::format("unknown time zone {}", value));
    }
  }
  // The local zone is looked up only when no --tz was given.
  if (zone == nullptr) zone = base::ResolveLocalZone();
  if (zone == nullptr) return usageError("no time zone data");

  // Taken once, before any input is read, so all expressions are searched from the same instant.
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  if (from) {
    auto wall = readWallTime(*from);
    if (!wall) return usageError(fmt::format("--from wants YYYY-MM-DDTHH:MM, not {}", *from));
    try {
      // A wall time that occurs twice means its first occurrence.
      start = zone->to_sys(*wall, date::choose::earliest);
    } catch (const std::exception& e) {
      return usageError(fmt::format("--from {}: {}", *from, e.what()));
    }
  }

  bool refused = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    // getline removes only the newline, so input with CRLF endings would otherwise pass a stray
    // carriage return to the parser.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto schedule = scheduler::ParseCron(line, zone);
    if (!schedule) {
      std::cout << schedule.error().message() << "\n";
      // A refusal does not stop the run. It is remembered for the exit status while later lines
      // still get their answers.
      refused = true;
      continue;
    }
    std::cout << "OK\n";
    auto t = start;
    for (int k = 0; k < next; ++k) {
      auto at = schedule->Next(t);
      if (!at) {
        // Running out of activations ends this list only; the expression still counts as accepted.
        std::cout << "no further activation within five years\n";
        break;
      }
      const auto sys = std::chrono::floor<std::chrono::seconds>(*at);
      // Asks the schedule for its zone, as a prefix in the expression may override the local one.
      // The offset is fetched anew for each activation because it can change between two of them.
      const auto info = schedule->Zone()->get_info(sys);
      // Adding the offset to the UTC time gives the wall clock. The sign is printed apart from the
      // absolute value: -12600 seconds gives 12600 / 3600 = 3 and 1800 / 60 = 30, hence -0330.
      std::cout << date::format("%Y-%m-%d %H:%M",
                                std::chrono::floor<std::chrono::minutes>(
                                    date::local_seconds{sys.time_since_epoch() + info.offset}))
                << fmt::format(" {}{:02}{:02}", info.offset.count() < 0 ? '-' : '+',
                               std::abs(info.offset.count()) / 3600,
                               std::abs(info.offset.count()) % 3600 / 60)
                << "\n";
      // The search resumes from the activation just printed; as Next looks strictly after its
      // argument, the list moves forward.
      t = *at;
    }
  }
  // Output may still sit in the buffer, so it is flushed before the stream state is tested below.
  std::cout.flush();
  // A failed write is a failure too: the answers did not all arrive.
  return (refused || !std::cout) ? 1 : 0;
}
