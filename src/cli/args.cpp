#include "cli/args.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace cli {
namespace {

enum class Opt { Description, Sound, Off, When, Name, Json, Url, PasswordFile, Help, Version };

struct OptionSpec {
  std::string_view longName;
  std::string_view shortName;  // empty when there is none
  bool takesValue;
  Opt id;
};

constexpr std::array<OptionSpec, 10> kOptions{{
    {"--description", "-d", true, Opt::Description},
    {"--sound", "-s", true, Opt::Sound},
    {"--off", "", false, Opt::Off},
    {"--when", "", true, Opt::When},
    {"--name", "", true, Opt::Name},
    {"--json", "", false, Opt::Json},
    {"--url", "", true, Opt::Url},
    {"--password-file", "", true, Opt::PasswordFile},
    {"--help", "-h", false, Opt::Help},
    {"--version", "-V", false, Opt::Version},
}};

// What a command's words after its name are.
enum class Operands { None, Ids, OneId, WhenAndName, Expression, CommandName };

struct CommandEntry {
  std::string_view name;
  Command command;
  std::string_view synopsis;  // after "lumoctl NAME"
  std::string_view summary;
  Operands operands;
  std::initializer_list<Opt> options;  // besides --url, --password-file and --help
};

const std::array<CommandEntry, 9> kCommands{{
    {"list", Command::List, "[--json]", "all alarms in list order", Operands::None, {Opt::Json}},
    {"next", Command::Next, "[--json]", "the soonest ring", Operands::None, {Opt::Json}},
    {"add",
     Command::Add,
     "WHEN NAME [-d TEXT] [-s SOUND] [--off] [--json]",
     "create an alarm",
     Operands::WhenAndName,
     {Opt::Description, Opt::Sound, Opt::Off, Opt::Json}},
    {"edit",
     Command::Edit,
     "ID [--when WHEN] [--name NAME] [-d TEXT] [-s SOUND] [--json]",
     "change the given fields of an alarm",
     Operands::OneId,
     {Opt::When, Opt::Name, Opt::Description, Opt::Sound, Opt::Json}},
    {"rm", Command::Remove, "ID...", "delete alarms", Operands::Ids, {}},
    {"on", Command::On, "ID... [--json]", "switch alarms on", Operands::Ids, {Opt::Json}},
    {"off", Command::Off, "ID... [--json]", "switch alarms off", Operands::Ids, {Opt::Json}},
    {"check-cron",
     Command::CheckCron,
     "EXPR",
     "check a cron expression, show its next 5 rings",
     Operands::Expression,
     {}},
    {"help",
     Command::Help,
     "[COMMAND]",
     "show the usage of lumoctl or of one command",
     Operands::CommandName,
     {}},
}};

constexpr std::string_view kUsageLine =
    "Usage: lumoctl [--url URL [--password-file FILE]] COMMAND [ARGS...]\n"
    "Try 'lumoctl --help'.";

const CommandEntry* findCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const CommandEntry& specOf(Command command) {
  for (const auto& c : kCommands) {
    if (c.command == command) return c;
  }
  return kCommands.back();  // Help and Version share the summary
}

std::string usageOf(const CommandEntry& c) {
  return fmt::format("Usage: lumoctl {} {}", c.name, c.synopsis);
}

// Edits (insert, delete, replace) that turn a into b.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "; did you mean 'add'?" for the nearest of the names, when one is near
// enough to be a slip of the fingers.
template <class Names>
std::string suggestion(std::string_view typed, const Names& names) {
  std::string_view best;
  size_t bestDistance = 3;
  for (std::string_view name : names) {
    if (name.empty()) continue;
    const size_t d = name.starts_with(typed) && typed.size() >= 2 ? 1 : distance(typed, name);
    if (d < bestDistance && d < std::max<size_t>(name.size(), 2)) {
      best = name;
      bestDistance = d;
    }
  }
  return best.empty() ? std::string() : fmt::format("; did you mean '{}'?", best);
}

std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> names;
  names.reserve(kCommands.size());
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

bool allows(const CommandEntry& c, Opt id) {
  if (id == Opt::Url || id == Opt::PasswordFile || id == Opt::Help || id == Opt::Version) {
    return true;
  }
  return std::ranges::find(c.options, id) != c.options.end();
}

std::string spelled(const OptionSpec& o) {
  return o.shortName.empty() ? std::string(o.longName)
                             : fmt::format("{}/{}", o.shortName, o.longName);
}

// A positive decimal id; anything else is a slip on the command line.
std::optional<int64_t> readId(std::string_view text) {
  const auto n = base::ParseInt(text);
  if (!n || *n <= 0 || text.front() == '+') return std::nullopt;
  return *n;
}

// An address with a password in it ("http://user:secret@host") would put the
// password on the command line, where every user of the machine can read it.
bool holdsUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string_view::npos ? url.npos : end - start).contains('@');
}

struct Given {
  const OptionSpec* option;
  std::string_view spelling;  // as typed, for messages
  std::string value;
};

}  // namespace

Parsed ParseArgs(std::span<const std::string_view> args) {
  std::vector<Given> given;
  std::vector<std::string_view> words;
  bool optionsEnd = false;
  auto refuse = [](std::string message, std::string usage = std::string(kUsageLine)) {
    return Parsed{base::Fail(std::move(message)), std::move(usage)};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (optionsEnd || arg.size() < 2 || arg.front() != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
    }
    const auto it = std::ranges::find_if(
        kOptions, [&](const OptionSpec& o) { return o.longName == name || o.shortName == name; });
    if (it == kOptions.end()) {
      std::vector<std::string_view> names;
      names.reserve(kOptions.size());
      for (const auto& o : kOptions) names.push_back(o.longName);
      return refuse(fmt::format("unknown option '{}'{}", name, suggestion(name, names)));
    }
    Given g{&*it, name, {}};
    if (it->takesValue) {
      if (inlineValue) {
        g.value = *inlineValue;
      } else if (i + 1 < args.size()) {
        g.value = args[++i];
      } else {
        return refuse(fmt::format("option '{}' needs a value", name));
      }
    } else if (inlineValue) {
      return refuse(fmt::format("option '{}' takes no value", name));
    }
    given.push_back(std::move(g));
  }

  Invocation inv;
  const CommandEntry* entry = nullptr;
  if (!words.empty()) {
    entry = findCommand(words.front());
    if (entry == nullptr) {
      return refuse(fmt::format("unknown command '{}'{}", words.front(),
                                suggestion(words.front(), commandNames())));
    }
    words.erase(words.begin());
    inv.command = entry->command;
  }

  bool help = false, version = false;
  for (const Given& g : given) {
    if (entry != nullptr && !allows(*entry, g.option->id)) {
      return refuse(fmt::format("option '{}' does not go with '{}'", g.spelling, entry->name),
                    usageOf(*entry));
    }
    switch (g.option->id) {
      case Opt::Description:
        inv.description = g.value;
        break;
      case Opt::Sound:
        inv.sound = g.value;
        break;
      case Opt::Off:
        inv.off = true;
        break;
      case Opt::When:
        inv.when = g.value;
        break;
      case Opt::Name:
        inv.name = g.value;
        break;
      case Opt::Json:
        inv.json = true;
        break;
      case Opt::Url:
        inv.url = g.value;
        break;
      case Opt::PasswordFile:
        inv.passwordFile = g.value;
        break;
      case Opt::Help:
        help = true;
        break;
      case Opt::Version:
        version = true;
        break;
    }
  }
  if (version) return Parsed{Invocation{.command = Command::Version}, {}};
  if (help) {
    Invocation h{.command = Command::Help};
    if (entry != nullptr && entry->command != Command::Help) h.helpFor = entry->command;
    return Parsed{std::move(h), {}};
  }
  if (entry == nullptr) return refuse("no command given");
  const std::string usage = usageOf(*entry);

  if (inv.url) {
    if (base::Trim(*inv.url).empty()) return refuse("--url needs an address", usage);
    if (holdsUserInfo(*inv.url)) {
      return refuse("--url must not hold a password; give it with --password-file", usage);
    }
  } else if (inv.passwordFile) {
    return refuse("--password-file goes with --url", usage);
  }

  const auto ids = [&](bool one) -> std::optional<Parsed> {
    if (words.empty()) {
      return refuse(
          fmt::format("'{}' needs {}", entry->name, one ? "an alarm id" : "at least one alarm id"),
          usage);
    }
    if (one && words.size() > 1) {
      return refuse(fmt::format("'{}' takes one alarm id", entry->name), usage);
    }
    for (std::string_view w : words) {
      auto id = readId(w);
      if (!id) return refuse(fmt::format("'{}' is not an alarm id", w), usage);
      inv.ids.push_back(*id);
    }
    return std::nullopt;
  };

  switch (entry->operands) {
    case Operands::None:
      if (!words.empty()) return refuse(fmt::format("'{}' takes no arguments", entry->name), usage);
      break;
    case Operands::Ids:
      if (auto refused = ids(false)) return std::move(*refused);
      break;
    case Operands::OneId:
      if (auto refused = ids(true)) return std::move(*refused);
      if (!inv.when && !inv.name && !inv.description && !inv.sound) {
        return refuse("'edit' needs at least one of --when, --name, -d, -s", usage);
      }
      break;
    case Operands::WhenAndName:
      if (words.size() < 2) return refuse("'add' needs WHEN and NAME", usage);
      if (words.size() > 2) {
        return refuse(
            fmt::format("'add' takes WHEN and NAME, not also '{}' (quote words with spaces)",
                        words[2]),
            usage);
      }
      inv.when = std::string(words[0]);
      inv.name = std::string(words[1]);
      break;
    case Operands::Expression:
      if (words.size() != 1) {
        return refuse("'check-cron' takes one expression (quote it: '30 7 * * 1-5')", usage);
      }
      inv.cronExpr = std::string(words[0]);
      break;
    case Operands::CommandName:
      if (words.size() > 1) return refuse("'help' takes one command", usage);
      if (words.size() == 1) {
        const CommandEntry* about = findCommand(words[0]);
        if (about == nullptr) {
          return refuse(fmt::format("unknown command '{}'{}", words[0],
                                    suggestion(words[0], commandNames())));
        }
        if (about->command != Command::Help) inv.helpFor = about->command;
      }
      break;
  }
  return Parsed{std::move(inv), {}};
}

std::string HelpText() {
  std::string out =
      "lumoctl - lumo's alarms from the shell\n"
      "\n"
      "Usage: lumoctl [--url URL [--password-file FILE]] COMMAND [ARGS...]\n"
      "\n"
      "Commands:\n";
  for (const auto& c : kCommands) {
    out += fmt::format("  {:<11} {}\n", c.name, c.summary);
  }
  out +=
      "\n"
      "WHEN is a time of day HH:MM for an alarm that rings once, or a five-field\n"
      "cron expression with an optional 'TZ=Zone ' prefix, quoted as one argument.\n"
      "\n"
      "Options:\n"
      "  --json                print the API's JSON (list, next, add, edit, on, off)\n"
      "  --url URL             act on the lumo host at URL\n"
      "  --password-file FILE  read that host's API password from FILE ('-': stdin)\n"
      "  -h, --help            show this help, or a command's usage\n"
      "  -V, --version         show the version\n"
      "\n"
      "Exit status: 0 done, 1 could not be done, 2 wrong command line.\n";
  return out;
}

std::string CommandHelp(Command command) {
  const CommandEntry& c = specOf(command);
  std::string out = usageOf(c) + "\n\n" + std::string(c.summary) + "\n";
  bool heading = false;
  for (Opt id : c.options) {
    const auto& o = *std::ranges::find(kOptions, id, &OptionSpec::id);
    if (!heading) out += "\nOptions:\n";
    heading = true;
    std::string_view what = id == Opt::Description ? "the description"
                            : id == Opt::Sound     ? "'default' or the path of a sound file"
                            : id == Opt::Off       ? "create it switched off"
                            : id == Opt::When      ? "the new time or cron expression"
                            : id == Opt::Name      ? "the new name"
                                                   : "print the API's JSON";
    out += fmt::format("  {:<24} {}\n", spelled(o) + (o.takesValue ? " VALUE" : ""), what);
  }
  return out;
}

}  // namespace cli
