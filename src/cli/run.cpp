/*
 * Carries out one lumoctl command line and turns its outcome into output and an exit status. Run
 * parses the arguments and hands the result to a Runner, which answers help, version and
 * check-cron on its own and opens a target for the other commands. That target is either the local
 * store or an API client, both reached through the same AlarmStore pointer, so the command methods
 * differ between the two in just a few places. Answers go to ctx.out; refusals and warnings go to
 * ctx.err, except that check-cron prints a rejected expression's reason as its answer.
 */
#include "cli/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/wire.hpp"
#include "base/text.hpp"
#include "cli/alarm_fields.hpp"
#include "cli/args.hpp"
#include "cli/local_api.hpp"
#include "db/limits.hpp"
#include "db/store.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/ring_text.hpp"

namespace cli {
namespace {

// How many rings check-cron shows.
constexpr int kCronRings = 5;
// A password file is a line, not a document.
constexpr size_t kMaxPasswordBytes = 4096;

// Where the alarms are: the local store, or a host's API through the client.
struct Target {
  std::unique_ptr<db::Store> store;
  // Set when the alarms are reached through an API; reason, add and edit test it to tell an API
  // from direct store access. The store above may be open at the same time, as its settings can
  // lead to the client.
  std::unique_ptr<api::Client> client;
  std::string url;  // the host's address as messages show it
  // Not owned: points at the object held by client or store. Moving a Target keeps it valid,
  // because the unique_ptrs hand over their objects without relocating them.
  db::AlarmStore* alarms = nullptr;
};

// The address without anything before an '@' of its authority.
std::string shownURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // An '@' in a path or query must not count, so the search stops at the authority's end. With no
  // such delimiter find_first_of gives npos, which min turns into the text's length.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last '@' is taken, so a password that itself contains one is cut out whole.
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Takes the password from the file, or from `in` when the name is "-". Empty input is no error
// here and yields an empty password.
base::Result<std::string> readPassword(const std::string& file, std::istream& in) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ifstream f(file, std::ios::binary);
    if (!f) return base::Fail(base::Error::FromErrno("read password file " + file));
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) return base::Fail(base::Error::FromErrno("read password file " + file));
  }
  // The limit applies to the whole text, before the first line is cut out: a short password
  // followed by 5000 bytes of notes is refused, while exactly 4096 bytes pass.
  if (text.size() > kMaxPasswordBytes) {
    return base::Fail(fmt::format("password file {} is longer than a password", file));
  }
  // The first line is the password; an editor's final newline is not part of it.
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  // A line ended by CR LF still holds its '\r' after the cut at '\n': "pw\r\n" becomes "pw\r" and
  // then "pw".
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Serves a single command line. It keeps references to the invocation and the context, so both
// must outlive it, and reads the clock once, so that the times in one answer are measured from the
// same instant.
class Runner {
 public:
  Runner(const Invocation& inv, Context& ctx) : inv_(inv), ctx_(ctx), now_(ctx.now()) {}

  int run() {
    // These commands need no alarms and are answered before open(), so they work even when the
    // database or the host cannot be reached.
    switch (inv_.command) {
      case Command::Help:
        ctx_.out << (inv_.helpFor ? CommandHelp(*inv_.helpFor) : HelpText());
        return kExitOk;
      case Command::Version:
        ctx_.out << "lumoctl " << ctx_.version << "\n";
        return kExitOk;
      case Command::CheckCron:
        return checkCron();
      default:
        break;
    }
    auto target = open();
    if (!target) return fail(target.error().message());
    // The command methods below dereference target_.alarms, which is null until this assignment.
    target_ = std::move(*target);
    switch (inv_.command) {
      case Command::List:
        return list();
      case Command::Next:
        return next();
      case Command::Add:
        return add();
      case Command::Edit:
        return edit();
      case Command::Remove:
        return remove();
      case Command::On:
        return turn(true);
      case Command::Off:
        return turn(false);
      default:
        return kExitUsage;
    }
  }

 private:
  // Returns the exit status along with printing, so a caller can return it directly, or store it
  // and go on with the next identifier.
  int fail(std::string_view reason) {
    ctx_.err << "lumoctl: " << base::Printable(reason) << "\n";
    return kExitFailed;
  }

  // The words for a failed store call; `id` is the alarm asked for.
  std::string reason(const base::Error& e, std::optional<int64_t> id = std::nullopt) const {
    // Tested before the link's state: a missing alarm is an answer about the identifier, not
    // trouble with the host.
    if (e.code() == base::Error::Code::NotFound && id) return fmt::format("no alarm {}", *id);
    if (!target_.client) return e.message();
    const db::HostLink link = target_.client->Link();
    switch (link.state) {
      case db::HostLink::State::Unreachable:
        // Without the HTTP library no host was tried at all.
        if (e.message().starts_with("load libcurl")) return e.message();
        return fmt::format("the host at {} is unreachable", target_.url);
      case db::HostLink::State::WrongPassword:
        return fmt::format("the host at {} refused the password", target_.url);
      case db::HostLink::State::HostError:
        if (!link.error.empty())
          return fmt::format("the host at {} said: {}", target_.url, link.error);
        // Without a text from the host, the error's own message at the end is used.
        break;
      case db::HostLink::State::Ok:
        break;
    }
    return e.message();
  }

  // Chooses where the alarms are, first match wins: the address given on the command line, then
  // the server in the stored settings, then a lumo of this user on the loopback port, and last the
  // store itself. With --url the local database is not opened at all.
  base::Result<Target> open() {
    Target t;
    auto useClient = [&](const std::string& url, std::string password) {
      t.url = shownURL(url);
      t.client = api::NewClient(url, std::move(password), ctx_.clientTimeout);
      t.alarms = t.client.get();
    };
    if (inv_.url) {
      std::string password;
      if (inv_.passwordFile) {
        auto read = readPassword(*inv_.passwordFile, ctx_.in);
        if (!read) return base::Fail(read.error());
        password = std::move(*read);
      }
      useClient(*inv_.url, std::move(password));
      return t;
    }
    auto opened =
        ctx_.dbPath ? db::Store::OpenPath(*ctx_.dbPath, ctx_.zone) : db::Store::Open(ctx_.zone);
    if (!opened) return base::Fail(opened.error().Wrap("open database"));
    t.store = std::move(*opened);
    // Goes to err so that JSON on out stays parseable.
    if (const auto& warning = t.store->Warning()) ctx_.err << "lumoctl: " << *warning << "\n";
    const db::Settings settings = t.store->LoadSettings();
    if (!settings.ServerURL.empty()) {
      useClient(settings.ServerURL, settings.ServerPassword);
    } else if (ctx_.localApiPort &&
               LoopbackListener(*ctx_.localApiPort, ::getuid()) == Listener::Mine) {
      // The running lumo serves this store: through its API, so that it sees the change at once.
      useClient(fmt::format("http://127.0.0.1:{}", *ctx_.localApiPort), settings.APIPassword);
    } else {
      t.alarms = t.store.get();
    }
    return t;
  }

  // "Mon 4 Jan 07:30" and "(in 14 h 3 min)" of the alarm's next ring.
  std::pair<std::string, std::string> ringParts(db::TimePoint at) const {
    const std::string text = scheduler::RingTimeText(at, now_, ctx_.zone);
    // In "Mon 4 Jan 07:30 (in 14 h 3 min)" the match is at 15; the first part ends there and the
    // second starts at 16, past the space. A text without that mark is returned whole, with an
    // empty second part.
    const size_t in = text.rfind(" (in ");
    if (in == std::string::npos) return {text, ""};
    return {text.substr(0, in), text.substr(in + 1)};
  }

  // Empty for a switched-off alarm, so the message simply ends after the name.
  std::string nextSuffix(const db::Alarm& a) const {
    return a.Enabled ? scheduler::NextRingSuffix(a, now_, ctx_.zone) : std::string();
  }

  static std::string quoted(const db::Alarm& a) {
    return fmt::format("{} '{}'", a.ID, base::Printable(a.Name));
  }

  int list() {
    auto listing = target_.alarms->ListAlarmsReport();
    if (!listing) return fail(reason(listing.error()));
    // Unreadable rows cause a warning but leave the exit status at kExitOk. For skipped rows 3 and
    // 7 it reads "2 alarms could not be read (id 3, 7)".
    if (!listing->skipped.empty()) {
      // Listed without them, as the interface does; the rows are left as they are.
      std::string ids;
      for (int64_t id : listing->skipped) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      ctx_.err << fmt::format("lumoctl: {} alarm{} could not be read (id {})\n",
                              listing->skipped.size(), listing->skipped.size() == 1 ? "" : "s",
                              ids);
    }
    const std::vector<db::Alarm>* alarms = &listing->alarms;
    // Comes before the test for an empty list, so that JSON output is an encoded list even when
    // there are no alarms.
    if (inv_.json) {
      ctx_.out << api::EncodeAlarmList(*alarms) << "\n";
      return kExitOk;
    }
    if (alarms->empty()) {
      ctx_.out << "No alarms.\n";
      return kExitOk;
    }
    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"ID", "STATE", "NEXT", "WHEN", "NAME"});
    for (const db::Alarm& a : *alarms) {
      const auto at = scheduler::NextRing(a, now_, ctx_.zone);
      // "never" marks an alarm that is enabled but has no next ring, such as one whose schedule
      // matches no coming date.
      const std::string state = !a.Enabled ? "off" : at ? "on" : "never";
      const std::string next = a.Enabled && at ? ringParts(*at).first : "-";
      rows.push_back({std::to_string(a.ID), state, next,
                      base::Printable(a.Trigger == "once" ? a.Time : a.Trigger),
                      base::Printable(a.Name)});
    }
    // The heading is among the rows, so a column is at least as wide as its title.
    std::array<size_t, 5> width{};
    for (const auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], cells(row[c]));
    }
    for (const auto& row : rows) {
      std::string line;
      for (size_t c = 0; c + 1 < row.size(); ++c) {
        line += row[c];
        // Cannot wrap below zero, since width is the largest cell count of the column. In the
        // STATE column, 5 wide, "on" is followed by 5 - 2 + 2 = 5 spaces. The last column gets no
        // padding, so lines carry no trailing blanks.
        line.append(width[c] - cells(row[c]) + 2, ' ');
      }
      line += row.back();
      ctx_.out << line << "\n";
    }
    return kExitOk;
  }

  // Counts terminal columns instead of bytes, so names with wide or multi-byte characters still
  // line up. Input that does not decode counts one column per step. The loop ends because each
  // step removes the decoded length, which must therefore not be zero.
  static size_t cells(std::string_view text) {
    size_t n = 0;
    while (!text.empty()) {
      const base::Utf8Char ch = base::DecodeUtf8(text);
      n += ch.status == base::Utf8Char::Ok ? static_cast<size_t>(base::CellWidth(ch.cp)) : 1;
      text.remove_prefix(ch.len);
    }
    return n;
  }

  int next() {
    auto alarms = target_.alarms->ListAlarms();
    if (!alarms) return fail(reason(alarms.error()));
    // Points into the vector held by `alarms`, which has to stay alive and unchanged until the
    // answer is printed.
    const db::Alarm* soonest = nullptr;
    db::TimePoint soonestAt{};
    for (const db::Alarm& a : *alarms) {
      if (!a.Enabled) continue;
      const auto at = scheduler::NextRing(a, now_, ctx_.zone);
      // The first in list order rings first among those of one minute.
      if (at && (soonest == nullptr || *at < soonestAt)) {
        soonest = &a;
        soonestAt = *at;
      }
    }
    if (inv_.json) {
      // "alarm" and "at" are either both filled or both null.
      std::string doc = R"({"alarm":)";
      if (soonest == nullptr) {
        doc += R"(null,"at":null})";
      } else {
        api::AppendJSON(doc, api::toResponse(*soonest));
        doc += R"(,"at":)";
        api::AppendJSONString(doc, api::FormatTimeText(soonestAt));
        doc += '}';
      }
      ctx_.out << doc << "\n";
    } else if (soonest == nullptr) {
      ctx_.out << "No alarm will ring.\n";
    } else {
      const auto [day, in] = ringParts(soonestAt);
      ctx_.out << base::Printable(soonest->Name) << "  " << day << "  " << in << "\n";
    }
    // Finding no coming ring counts as failure in both output forms, so a script can test the
    // status alone.
    return soonest == nullptr ? kExitFailed : kExitOk;
  }

  // The texts as the form keeps them: trimmed, and an empty sound is the default one.
  static void setTexts(db::Alarm& a, const Invocation& inv) {
    // Fields that were not given stay untouched, which lets edit apply this to a stored alarm and
    // add to a fresh one.
    if (inv.name) a.Name = std::string(base::Trim(*inv.name));
    if (inv.description) a.Description = std::string(base::Trim(*inv.description));
    if (inv.sound) {
      a.SoundPath = std::string(base::Trim(*inv.sound));
      if (a.SoundPath.empty()) a.SoundPath = "default";
    }
  }

  void printAlarm(const db::Alarm& a, std::string_view text) {
    if (inv_.json) {
      ctx_.out << api::EncodeAlarm(api::toResponse(a)) << "\n";
    } else {
      ctx_.out << text << "\n";
    }
  }

  // Checks the alarm, creates it and reads it back, so that what is printed is the record as
  // stored.
  int add() {
    db::Alarm a;
    a.SoundPath = "default";
    a.Enabled = !inv_.off;
    setTexts(a, inv_);
    // The parser always gives `add` its WHEN.
    if (auto checked = CheckNewAlarm(a, inv_.when.value_or(std::string()), ctx_.zone); !checked) {
      return fail(checked.error().message());
    }
    if (!target_.client) {
      // A host counts for itself, under its own lock.
      auto count = target_.alarms->CountAlarms();
      if (!count) return fail(reason(count.error()));
      // Having exactly kMaxAlarms already refuses one more.
      if (*count >= db::kMaxAlarms) return fail(db::TooManyAlarmsMessage());
    }
    auto id = target_.alarms->CreateAlarm(a);
    if (!id) return fail(reason(id.error()));
    auto created = target_.alarms->GetAlarm(*id);
    if (!created) return fail(reason(created.error(), *id));
    printAlarm(*created, fmt::format("Created alarm {}{}", quoted(*created), nextSuffix(*created)));
    return kExitOk;
  }

  int edit() {
    // Relies on the parser having supplied an identifier; front() on an empty vector is undefined.
    const int64_t id = inv_.ids.front();
    auto stored = target_.alarms->GetAlarm(id);
    if (!stored) return fail(reason(stored.error(), id));
    // Works on a copy, because the stored record is needed again below to see whether the
    // description is being emptied.
    db::Alarm a = *stored;
    a.ID = id;
    setTexts(a, inv_);
    if (inv_.name) {
      // A stored name is not checked again unless it is being replaced.
      if (auto named = CheckName(a.Name); !named) return fail(named.error().message());
    }
    if (inv_.when) {
      if (auto when = ApplyWhen(a, *inv_.when, ctx_.zone); !when) {
        return fail(when.error().message());
      }
    }
    // Only what was given is held to the sizes, as the API does: an old text
    // beyond today's limits does not block a change of another field.
    db::Alarm given;
    if (inv_.name) given.Name = a.Name;
    if (inv_.description) given.Description = a.Description;
    if (inv_.sound) given.SoundPath = a.SoundPath;
    // WHEN is kept in two fields, so both are measured together.
    if (inv_.when) {
      given.Time = a.Time;
      given.Trigger = a.Trigger;
    }
    if (auto tooLong = db::CheckFieldSizes(given)) return fail(*tooLong);
    // Comparing with the stored text lets an alarm whose description was already empty be edited
    // through the API.
    if (target_.client && a.Description.empty() && !stored->Description.empty()) {
      // The API keeps a stored text in place of an empty one.
      return fail("a description cannot be emptied through the API");
    }
    if (auto updated = target_.alarms->UpdateAlarm(a); !updated) {
      return fail(reason(updated.error(), id));
    }
    auto now = target_.alarms->GetAlarm(id);
    if (!now) return fail(reason(now.error(), id));
    printAlarm(*now, fmt::format("Updated alarm {}{}", quoted(*now), nextSuffix(*now)));
    return kExitOk;
  }

  // Takes the identifiers one by one: a failure is reported and the rest are still tried. A later
  // success does not reset the status, so one failure makes the whole run fail.
  int remove() {
    int status = kExitOk;
    for (int64_t id : inv_.ids) {
      // Read before the deletion, because the message needs the name and the record is gone
      // afterwards.
      auto a = target_.alarms->GetAlarm(id);
      if (!a) {
        status = fail(reason(a.error(), id));
        continue;
      }
      // The message and the identifier asked for must agree, whatever the returned record carries.
      a->ID = id;
      if (auto gone = target_.alarms->DeleteAlarm(id); !gone) {
        status = fail(reason(gone.error(), id));
        continue;
      }
      ctx_.out << "Deleted alarm " << quoted(*a) << "\n";
    }
    return status;
  }

  // The store offers a toggle, not a set, so the current state is read first and an alarm already
  // in the wanted state is reported without being touched.
  int turn(bool on) {
    int status = kExitOk;
    std::vector<db::Alarm> done;
    for (int64_t id : inv_.ids) {
      auto a = target_.alarms->GetAlarm(id);
      if (!a) {
        status = fail(reason(a.error(), id));
        continue;
      }
      a->ID = id;
      // A toggle by someone else between the look and ours would leave it the
      // other way: then once more.
      for (int tries = 0; a->Enabled != on && tries < 2; ++tries) {
        a = target_.alarms->ToggleAlarm(id);
        // Leaves before the loop condition would read Enabled from a failed result.
        if (!a) break;
      }
      if (!a) {
        status = fail(reason(a.error(), id));
        continue;
      }
      // Reached when both toggles ended on the unwanted side.
      if (a->Enabled != on) {
        status = fail(fmt::format("alarm {} was switched {} meanwhile", id, on ? "off" : "on"));
        continue;
      }
      if (!inv_.json) {
        ctx_.out << "Alarm " << quoted(*a) << (on ? " on" + nextSuffix(*a) : " off") << "\n";
      }
      done.push_back(std::move(*a));
    }
    // The form follows how many were asked for, not how many succeeded: two identifiers with one
    // failure still give a list, holding one alarm. If none succeeded, nothing is written to out.
    if (inv_.json && !done.empty()) {
      // One alarm asked for: the alarm, as the API answers; several: their list.
      ctx_.out << (inv_.ids.size() == 1 ? api::EncodeAlarm(api::toResponse(done.front()))
                                        : api::EncodeAlarmList(done))
               << "\n";
    }
    return status;
  }

  int checkCron() {
    auto schedule = scheduler::ParseCron(inv_.cronExpr, ctx_.zone);
    if (!schedule) {
      // The reason is the answer asked for, so it goes to out, without the program's prefix.
      ctx_.out << schedule.error().message() << "\n";
      return kExitFailed;
    }
    ctx_.out << "OK\n";
    auto t = now_;
    for (int k = 0; k < kCronRings; ++k) {
      // Each search starts from the ring found before, while the printed distance is still
      // measured from now_.
      const auto at = schedule->Next(t);
      if (!at) {
        // Said just when the first search finds nothing; a schedule that runs out later simply
        // prints fewer lines. Either way the expression is valid and the status is kExitOk.
        if (k == 0) ctx_.out << "It never rings within five years.\n";
        break;
      }
      ctx_.out << scheduler::RingTimeText(*at, now_, ctx_.zone) << "\n";
      t = *at;
    }
    return kExitOk;
  }

  const Invocation& inv_;
  Context& ctx_;
  const db::TimePoint now_;
  Target target_;
};

}  // namespace

int Run(std::span<const std::string_view> args, Context& ctx) {
  Parsed parsed = ParseArgs(args);
  if (!parsed.invocation) {
    ctx.err << "lumoctl: " << base::Printable(parsed.invocation.error().message()) << "\n"
            << parsed.usage << "\n";
    return kExitUsage;
  }
  Runner runner(*parsed.invocation, ctx);
  const int status = runner.run();
  // Buffered output may fail only when it is written out, for instance on a full disk, so the
  // flush has to come before the stream is tested.
  ctx.out.flush();
  // An answer that did not all arrive is a failure too.
  if (!ctx.out) return kExitFailed;
  return status;
}

}  // namespace cli
