// The scheduler keeps each alarm's next due minute and looks only at those
// due now. Whatever changes (a row, the zone's offset, the wall clock), it must
// ring exactly what a look at every alarm at every check would ring.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/timezone.hpp"
#include "scheduler/fake_store.hpp"
#include "scheduler/missed.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using namespace std::chrono;
using namespace date::literals;
using scheduler::TimePoint;
using scheduler_test::FakeRecord;
using scheduler_test::FakeStore;
using scheduler_test::MakeAlarm;
using Strings = std::vector<std::string>;
using Edit = std::function<void(std::vector<db::Alarm>&)>;

const date::time_zone* Berlin() {
  return base::FindZone("Europe/Berlin");
}

// Wall-clock time in Berlin, on Monday 2026-06-01 unless another day is given.
TimePoint At(hours h, minutes m, seconds s = seconds{0},
             date::year_month_day day = 2026_y / 6 / 1) {
  // choose::earliest gives a repeated wall time its first pass: 02:30 on 2026-10-25 is 00:30 UTC,
  // not 01:30. A time inside the spring gap becomes the instant of the change instead of an
  // exception.
  return date::zoned_time<seconds>(Berlin(), date::local_seconds{date::local_days{day} + h + m + s},
                                   date::choose::earliest)
      .get_sys_time();
}

db::Alarm& Row(std::vector<db::Alarm>& alarms, int64_t id) {
  for (auto& a : alarms) {
    if (a.ID == id) return a;
  }
  // ADD_FAILURE marks the test failed but does not leave the function, so some row must still be
  // returned; front() needs a list that is not empty.
  ADD_FAILURE() << "no alarm " << id;
  return alarms.front();
}

// A store either keeps a version that each edit moves, or cannot tell and is
// listed at every check; the kept minutes must hold with both.
enum class Listing { Versioned, EveryCheck };

class Driver {
 public:
  Driver(Listing listing, const std::vector<db::Alarm>& alarms) : listing_(listing) {
    for (const auto& a : alarms) store.Add(a);
    // With EveryCheck the version stays empty, which is how Version() says that it cannot tell.
    if (listing_ == Listing::Versioned) store.SetVersion(db::StoreVersion{0, 0});
  }
  // Changes the stored alarms as a write through this process would.
  void Change(const Edit& edit) {
    store.Edit(edit);
    // Each edit needs a version not seen before: a scheduler that goes by the version would
    // otherwise keep its old listing. The first edit moves {0, 0} to {1, 0}.
    if (listing_ == Listing::Versioned) store.SetVersion(db::StoreVersion{++writes_, 0});
  }

  FakeStore store;

 private:
  Listing listing_;
  int64_t writes_ = 0;
};

// "HH:MM fire N" or "HH:MM missed N@HH:MM ...", with the minute of the check.
void Collect(scheduler::Scheduler& s, TimePoint now, Strings& out) {
  // The minute of the check, not of the occurrence: a 07:30 alarm rung late at 07:33:10 gives
  // "07:33 fire 1".
  const std::string at = scheduler::MinuteText(now, Berlin());
  // Taken only while there is something: an empty wait would cost the timer's slack.
  while (s.Events().Size() > 0) {
    const auto e = s.Events().TakeFor(0ms);
    std::visit(base::Overloaded{[](const scheduler::StoreChanged&) {},
                                [&](const scheduler::AlarmFired& f) {
                                  out.push_back(fmt::format("{} fire {}", at, f.Alarm.ID));
                                },
                                [&](const scheduler::AlarmsMissed& r) {
                                  std::string line = at + " missed";
                                  for (const auto& m : r.Missed) {
                                    // Due is shown without its day, so a report made on 4 June at
                                    // 07:29 names 3 June's 07:30 as just 07:30.
                                    line += fmt::format(" {}@{}", m.Alarm.ID,
                                                        scheduler::MinuteText(m.Due, Berlin()));
                                  }
                                  out.push_back(line);
                                }},
               *e);
  }
}

// Steps a clock of its own through each case's spans, with no waiting. The scheduler and its fired
// memory live for the whole case, so a jump from one span's end to the next one's start looks to
// them like a moved clock or a sleep.
TEST(SchedulerKeptMinutes, FollowEveryKindOfChange) {
  struct Span {
    TimePoint from;  // checked once a second over [from, to)
    TimePoint to;
    Edit edit = nullptr;  // made just before the span's first check
  };
  struct Case {
    const char* what;
    std::vector<db::Alarm> alarms;
    std::vector<Span> spans;
    Strings want;
  };
  const auto add = [](db::Alarm a) { return [a](std::vector<db::Alarm>& as) { as.push_back(a); }; };
  const auto set = [](int64_t id, std::function<void(db::Alarm&)> f) {
    return [id, f](std::vector<db::Alarm>& as) { f(Row(as, id)); };
  };
  const auto remove = [](int64_t id) {
    return [id](std::vector<db::Alarm>& as) {
      std::erase_if(as, [&](const db::Alarm& a) { return a.ID == id; });
    };
  };
  const auto june4 = 2026_y / 6 / 4;
  // In "resumed after three days away" the checks stop on 1 June at 07:00 and go on on 4 June at
  // 07:29:30. Each alarm has three skipped occurrences, and the one report names the latest, 3
  // June's 07:30 and 08:00. In "put back a day and more" the ring of 3 June lies 48 hours ahead of
  // 1 June's 07:30 and so does not silence it.
  const Case cases[] = {
      {"created before its minute",
       {MakeAlarm(1, "07:40", "once")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 31min), add(MakeAlarm(2, "07:30", "once"))}},
       {"07:30 fire 2"}},
      {"created within its minute rings at once",
       {MakeAlarm(1, "", "45 7 * * *")},
       {{At(7h, 29min, 50s), At(7h, 30min, 20s)},
        {At(7h, 30min, 20s), At(7h, 31min), add(MakeAlarm(2, "", "30 7 * * *"))}},
       {"07:30 fire 2"}},
      {"a one-shot's time moved earlier",
       {MakeAlarm(1, "07:45", "once")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 46min), set(1, [](db::Alarm& a) { a.Time = "07:30"; })}},
       {"07:30 fire 1"}},
      {"a one-shot's time moved later",
       {MakeAlarm(1, "07:30", "once")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 36min), set(1, [](db::Alarm& a) { a.Time = "07:35"; })}},
       {"07:35 fire 1"}},
      {"a cron trigger changed",
       {MakeAlarm(1, "", "45 7 * * *")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 46min),
         set(1, [](db::Alarm& a) { a.Trigger = "30 7 * * *"; })}},
       {"07:30 fire 1"}},
      {"a trigger changed after it rang, to one due in the same minute too",
       {MakeAlarm(1, "", "30 7 * * *")},
       {{At(7h, 29min, 50s), At(7h, 30min, 10s)},
        {At(7h, 30min, 10s), At(7h, 32min),
         set(1, [](db::Alarm& a) { a.Trigger = "30,31 7 * * *"; })}},
       {"07:30 fire 1", "07:31 fire 1"}},
      {"a one-shot switched off before its minute and on again within it",
       {MakeAlarm(1, "07:30", "once")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 30min, 30s), set(1, [](db::Alarm& a) { a.Enabled = false; })},
        {At(7h, 30min, 30s), At(7h, 32min), set(1, [](db::Alarm& a) { a.Enabled = true; })}},
       {"07:30 fire 1"}},
      {"switched off, and on again after its minute",
       {MakeAlarm(1, "", "30 7 * * *"), MakeAlarm(2, "", "30 7 * * *")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 31min), set(1, [](db::Alarm& a) { a.Enabled = false; })},
        {At(7h, 31min), At(7h, 32min), set(1, [](db::Alarm& a) { a.Enabled = true; })}},
       {"07:30 fire 2"}},
      {"deleted, and another made under its identifier",
       {MakeAlarm(1, "07:30", "once"), MakeAlarm(2, "07:30", "once")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 30min, 30s), remove(1)},
        {At(7h, 30min, 30s), At(7h, 32min), add(MakeAlarm(1, "07:31", "once"))}},
       {"07:30 fire 2", "07:31 fire 1"}},
      {"a change of name alone keeps its minute",
       {MakeAlarm(1, "07:30", "once")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 31min), set(1, [](db::Alarm& a) { a.Name = "renamed"; })}},
       {"07:30 fire 1"}},
      {"an unreadable trigger mended",
       {MakeAlarm(1, "", "30 7 * * * *")},
       {{At(7h, 29min), At(7h, 29min, 30s)},
        {At(7h, 29min, 30s), At(7h, 31min),
         set(1, [](db::Alarm& a) { a.Trigger = "30 7 * * *"; })}},
       {"07:30 fire 1"}},
      {"into summer time: the skipped minutes ring at the gap's end, in list order",
       {MakeAlarm(1, "", "30 2 * * *"), MakeAlarm(2, "02:30", "once"),
        MakeAlarm(3, "", "0 3 * * *"), MakeAlarm(4, "", "0 * * * *")},
       {{At(1h, 58min, 0s, 2026_y / 3 / 29), At(3h, 2min, 0s, 2026_y / 3 / 29)}},
       {"03:00 fire 1", "03:00 fire 3", "03:00 fire 4", "03:00 fire 2"}},
      {"out of summer time: the repeated hour rings at its first pass only",
       {MakeAlarm(1, "", "30 2 * * *"), MakeAlarm(2, "", "0 * * * *")},
       {{At(1h, 58min, 0s, 2026_y / 10 / 25), At(1h, 58min, 0s, 2026_y / 10 / 25) + 2h + 10min}},
       {"02:00 fire 2", "02:30 fire 1", "03:00 fire 2"}},
      {"the wall clock put forward rings the lost alarm late and the next on time",
       {MakeAlarm(1, "07:30", "once"), MakeAlarm(2, "07:40", "once")},
       {{At(7h, 25min), At(7h, 25min, 10s)}, {At(7h, 33min, 10s), At(7h, 41min)}},
       {"07:33 fire 1", "07:40 fire 2"}},
      {"the wall clock put back rings nothing twice and the next on time",
       {MakeAlarm(1, "", "20 7 * * *"), MakeAlarm(2, "", "35 7 * * *")},
       {{At(7h, 19min, 50s), At(7h, 30min, 10s)}, {At(7h, 15min), At(7h, 36min)}},
       {"07:20 fire 1", "07:35 fire 2"}},
      {"put back a day and more: the clock was wrong, and the real minute rings",
       {MakeAlarm(1, "", "30 7 * * *")},
       {{At(7h, 30min, 0s, 2026_y / 6 / 3), At(7h, 30min, 10s, 2026_y / 6 / 3)},
        {At(7h, 29min, 30s), At(7h, 31min)}},
       {"07:30 fire 1", "07:30 fire 1"}},
      {"back within the minute after it rang: not again, and the next minute rings",
       {MakeAlarm(1, "", "* * * * *")},
       {{At(7h, 30min, 0s), At(7h, 30min, 40s)}, {At(7h, 30min, 10s), At(7h, 31min, 10s)}},
       {"07:30 fire 1", "07:31 fire 1"}},
      {"resumed after three days away",
       {MakeAlarm(1, "", "30 7 * * *"), MakeAlarm(2, "", "0 8 * * *")},
       {{At(7h, 0min), At(7h, 0min, 10s)}, {At(7h, 29min, 30s, june4), At(8h, 1min, 0s, june4)}},
       {"07:29 missed 1@07:30 2@08:00", "07:30 fire 1", "08:00 fire 2"}},
      {"an edit made while away counts for the look back and after it",
       {MakeAlarm(1, "", "30 7 * * *")},
       {{At(7h, 0min), At(7h, 0min, 10s)},
        {At(7h, 29min, 30s, june4), At(9h, 1min, 0s, june4),
         set(1, [](db::Alarm& a) { a.Trigger = "0 9 * * *"; })}},
       {"07:29 missed 1@09:00", "09:00 fire 1"}},
  };
  for (const Listing listing : {Listing::Versioned, Listing::EveryCheck}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format(
          "{} ({})", c.what, listing == Listing::Versioned ? "kept listing" : "listed each time"));
      // Declared before the scheduler built on its store, so that it is destroyed after it. Each
      // case gets new ones, since a ring remembered from another case could silence this one.
      Driver d(listing, c.alarms);
      scheduler::Scheduler s(d.store, /*clientMode=*/true, Berlin());
      scheduler::FiredMemory fired;
      Strings got;
      for (const auto& span : c.spans) {
        if (span.edit) d.Change(span.edit);
        for (auto t = span.from; t < span.to; t += 1s) {
          s.check(t, fired);
          // Drained after each check, since Collect labels what it finds with t's minute.
          Collect(s, t, got);
        }
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

// The rule itself, looking at every alarm at every check, with no memory but
// the ones it names: the minute each alarm fired in, the occurrence each last
// rang for, and the minute of the last check.
class EveryAlarm {
 public:
  // cache_ is built from the member zone_, as the parameter has been moved from; this needs zone_
  // to be declared before cache_.
  EveryAlarm(base::Zone zone, std::optional<TimePoint> lastCheck)
      : zone_(std::move(zone)), last_(lastCheck), cache_(zone_) {}

  // Gives the events expected at one check, in order: a report of missed alarms, a late ring, then
  // the alarms due now in list order. It must be called for each check the scheduler gets, as
  // every call moves last_ and the two memories.
  Strings Check(TimePoint now, const std::vector<db::Alarm>& alarms) {
    Strings out;
    const std::string minute = scheduler::MinuteText(now, zone_);
    const TimePoint start = floor<minutes>(now);
    scheduler::CatchUp caught;
    // Neighbouring minutes skip nothing, so only a step of two or more looks back: 07:30 to 07:32
    // skips 07:31. After a step back the difference is negative, and a first check without a
    // record has no last_; neither looks back.
    if (last_ && start - *last_ > 1min) {
      // fired_ holds wall-clock text without a day. If the checks stop on Monday at 07:30:10 and
      // resume on Thursday at 07:30:00, Monday's entry would mute Thursday's ring.
      fired_.clear();
      caught = scheduler::FindMissed(alarms, *last_, now, 5, zone_, cache_);
    }
    // Moved only after the look back has used the old value, and moved on a step back too, so that
    // the next look back starts from where the clock then stood.
    last_ = start;
    std::erase_if(fired_, [&](const auto& e) { return e.second != minute; });
    // An occurrence a day or more from the present minute, on either side, no longer counts. One
    // that lies ahead comes from a clock since put back.
    std::erase_if(rung_, [&](const auto& e) {
      return e.second.due <= start - 24h || e.second.due >= start + 24h;
    });
    // A look back can meet occurrences that already rang: with 07:30 rung, the clock put back to
    // 07:15 and then on to 07:40, the look back from 07:15 finds 07:30 again.
    std::erase_if(caught.Missed, [&](const auto& m) { return rang(m.Alarm, m.Due); });
    if (caught.Late && rang(caught.Late->Alarm, caught.Late->Due)) caught.Late.reset();
    if (!caught.Missed.empty()) out.push_back(Missed(caught.Missed));
    // An alarm that is also due now is left to the loop below; otherwise "* * * * *" would ring
    // twice in the first check after a gap.
    if (caught.Late && !scheduler::shouldTrigger(caught.Late->Alarm, now, zone_)) {
      ring(caught.Late->Alarm, caught.Late->Due, out);
    }
    for (const auto& a : alarms) {
      if (!a.Enabled) continue;
      // Goes by the identifier alone, so an alarm that rang at 07:30:00 and got another trigger at
      // 07:30:10 stays quiet for the rest of 07:30, though rang() no longer matches it.
      if (auto it = fired_.find(a.ID); it != fired_.end() && it->second == minute) continue;
      // rang() covers what fired_ has dropped: a minute that comes round again after the clock was
      // put back.
      if (!scheduler::shouldTrigger(a, now, zone_) || rang(a, start)) continue;
      fired_[a.ID] = minute;
      ring(a, start, out);
    }
    return out;
  }

  // Spells out the fields the edits touch, so an event that carries an outdated copy of an alarm
  // differs from the rule's.
  static std::string Fired(const db::Alarm& a) {
    return fmt::format("fire {} '{}' '{}' '{}' {}", a.ID, a.Name, a.Time, a.Trigger, a.Enabled);
  }
  static std::string Missed(const std::vector<scheduler::MissedAlarm>& missed) {
    std::string line = "missed";
    for (const auto& m : missed) {
      // The raw count tells days apart, which the minute's text would not.
      line += fmt::format(" {}@{}", m.Alarm.ID, m.Due.time_since_epoch().count());
    }
    return line;
  }

 private:
  // The schedule is kept with the occurrence so that an alarm with a new trigger or time counts as
  // one that has not rung.
  struct Rung {
    TimePoint due;
    std::string trigger, time;
  };
  // One remembered occurrence also covers the earlier ones within a day: with 07:30 rung, 07:20
  // counts as rung, 07:31 does not, and neither does 07:30 of the day before, exactly 24 hours
  // back.
  bool rang(const db::Alarm& a, TimePoint due) const {
    const auto it = rung_.find(a.ID);
    return it != rung_.end() && due <= it->second.due && it->second.due - due < 24h &&
           it->second.trigger == a.Trigger && it->second.time == a.Time;
  }
  void ring(const db::Alarm& a, TimePoint due, Strings& out) {
    rung_[a.ID] = Rung{due, a.Trigger, a.Time};
    out.push_back(Fired(a));
  }

  base::Zone zone_;
  std::optional<TimePoint> last_;
  scheduler::CronCache cache_;
  scheduler::FiredMemory fired_;
  std::unordered_map<int64_t, Rung> rung_;
};

// A fixed seed gives the same draws on each run with the same standard library, so a failing
// scenario can be repeated.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    // The list must not be empty, as the upper bound would be -1. The reference points into it, so
    // with a list written in the call the result must be copied in the same expression.
    return from[static_cast<size_t>(Int(0, static_cast<int>(from.size()) - 1))];
  }

 private:
  std::mt19937 rng_;
};

// A trigger and time that are likely to come due soon after `now`, or to fall
// in a daylight-saving change, or never to ring.
void RandomSchedule(db::Alarm& a, TimePoint now, const base::Zone& zone, Random& r) {
  const auto local = zone->to_local(floor<seconds>(now)) + minutes{r.Int(-3, 40)};
  const date::hh_mm_ss<seconds> tod{local - floor<date::days>(local)};
  const int h = static_cast<int>(tod.hours().count());
  const int m = static_cast<int>(tod.minutes().count());
  const date::hh_mm_ss<seconds> utc{floor<seconds>(now) + minutes{r.Int(-3, 40)} -
                                    floor<date::days>(floor<seconds>(now))};
  // Both fields start as a one-shot without a time; each case below then fills in only the one it
  // needs.
  a.Time = "";
  a.Trigger = "once";
  switch (r.Int(0, 11)) {
    case 0:
    case 1:
    case 2:
      a.Time = fmt::format("{:02}:{:02}", h, m);
      break;
    case 3:
      // 02:00 and 02:15 fall in Lord Howe's spring gap, which is only half an hour long; 02:30
      // falls in the hour-long gaps of Berlin and New York.
      a.Time = r.Pick<std::string>({"02:30", "02:00", "01:30", "02:15", "00:00", "03:00"});
      break;
    case 4:
      a.Trigger = fmt::format("{} {} * * *", m, h);
      break;
    case 5:
      a.Trigger = fmt::format("*/{} * * * *", r.Int(1, 15));
      break;
    case 6:
      a.Trigger = fmt::format("{} * * * *", m);
      break;
    case 7:
      a.Trigger = fmt::format("{} {} * * {}", m, h, r.Pick<std::string>({"1-5", "0,6", "*/2"}));
      break;
    case 8:
      a.Trigger = fmt::format("TZ=UTC {} {} * * *", utc.minutes().count(), utc.hours().count());
      break;
    case 9:
      a.Trigger =
          r.Pick<std::string>({"30 2 * * *", "*/15 2 * * *", "0 * * * *", "15,45 1-2 * * *"});
      break;
    case 10:
      a.Trigger = r.Pick<std::string>({"0 0 30 2 *", "not cron", "61 * * * *"});
      break;
    default:
      a.Time = r.Pick<std::string>({"7:30", "24:00", ""});  // never due
      break;
  }
}

// Random alarms, edits and clock moves near the offset changes of a few zones:
// after every check the scheduler's events are the rule's, one by one.
TEST(SchedulerKeptMinutes, RingWhatALookAtEveryAlarmRings) {
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York",
                                          "Australia/Lord_Howe", "Asia/Kathmandu",
                                          "EST5EDT,M3.2.0,M11.1.0"};
  constexpr int kScenarios = 100;
  constexpr int kSteps = 250;
  constexpr size_t kMostAlarms = 7;  // with a report and a notice, within the queue's room
  // Counted over all scenarios and compared at the end, as a walk in which nothing rings would
  // pass the comparison too.
  int fires = 0;
  int reports = 0;
  for (int scenario = 0; scenario < kScenarios; ++scenario) {
    Random r(static_cast<uint32_t>(2026 + scenario));
    const std::string zoneName = zones[static_cast<size_t>(scenario) % zones.size()];
    const base::Zone z = zoneName.find(',') != std::string::npos
                             ? base::Zone::FromRule(zoneName)
                             : base::Zone(base::FindZone(zoneName));
    ASSERT_TRUE(z) << zoneName;
    // Near an offset change of 2027 half of the time.
    TimePoint now = date::sys_days{2027_y / 1 / 1} + minutes{r.Int(0, 365 * 24 * 60)};
    if (r.Chance(50)) {
      const auto info = z->get_info(floor<seconds>(now));
      // The next change is taken if it comes before 2028, otherwise the last one: in Berlin a
      // moment in December 2027 goes to October's change, not to that of March 2028.
      now = info.end < date::sys_days{2028_y / 1 / 1} ? info.end + minutes{r.Int(-90, 30)}
                                                      : info.begin + minutes{r.Int(-30, 90)};
    }
    // The fraction survives the moves, which are in whole seconds, so both sides have to round
    // down to the minute themselves.
    now += seconds{r.Int(0, 59)} + milliseconds{r.Int(0, 999)};
    // Five zones against two kinds of store: scenarios 0 and 5 are both in Berlin, one with a
    // version and one without, so each zone meets both kinds.
    const bool host = scenario % 2 == 1;  // with a store listed at every check
    Driver d(host ? Listing::EveryCheck : Listing::Versioned, {});
    int64_t nextID = 1;
    // Takes now by reference, so a schedule is drawn around the clock as it stands at the call.
    // Each call uses up an identifier, also for a scratch alarm that is never stored.
    const auto newAlarm = [&] {
      db::Alarm a = MakeAlarm(nextID, "", "once");
      a.Name = fmt::format("alarm {}", nextID++);
      RandomSchedule(a, now, z, r);
      return a;
    };
    for (int i = r.Int(1, static_cast<int>(kMostAlarms)); i > 0; --i) d.store.Add(newAlarm());

    std::optional<TimePoint> stored;
    if (r.Chance(30)) stored = floor<minutes>(now) - minutes{r.Int(1, 3 * 24 * 60)};
    FakeRecord record(stored);
    scheduler::Scheduler s(d.store, /*clientMode=*/!host, z, &record);
    scheduler::FiredMemory fired;
    EveryAlarm rule(z, stored);

    for (int step = 0; step < kSteps; ++step) {
      // An edit now and then.
      if (r.Chance(12)) {
        auto alarms = d.store.Alarms();
        const int what = alarms.empty() ? 0 : r.Int(0, 5);
        // In a full store 0 falls through to the branch below and changes a schedule instead; an
        // empty store can only gain an alarm.
        if (what == 0 && alarms.size() < kMostAlarms) {
          const db::Alarm a = newAlarm();
          d.Change([&](std::vector<db::Alarm>& as) { as.push_back(a); });
        } else if (!alarms.empty()) {
          const int64_t id = r.Pick(alarms).ID;
          db::Alarm scratch = newAlarm();
          d.Change([&](std::vector<db::Alarm>& as) {
            if (what == 5) {
              std::erase_if(as, [&](const db::Alarm& a) { return a.ID == id; });
              return;
            }
            db::Alarm& a = Row(as, id);
            if (what <= 1) {
              a.Time = scratch.Time;
              a.Trigger = scratch.Trigger;
            } else if (what == 2) {
              a.Enabled = !a.Enabled;
            } else if (what == 3) {
              // A new name leaves the schedule alone: it must not make the alarm ring again, yet
              // its next event has to carry the name.
              a.Name += "'";
            } else {
              a.Trigger = scratch.Trigger;  // the time stays: a one-shot may lose its time
            }
          });
        }
      }
      // Then the clock moves, mostly a second at a time.
      const int move = r.Int(0, 99);
      // About 55 steps in 100 are checks a second apart and 20 are checks 20 seconds apart, which
      // skip no minute. The rest are single jumps: 10 forward, up to eight days and an hour, and
      // 15 back, from a second to two days and an hour. The longest ones pass the 24 hours for
      // which the rule remembers a ring.
      int ticks = 1;
      seconds by = 1s;
      if (move < 55) {
        ticks = r.Int(1, 30);
      } else if (move < 75) {
        by = 20s;
        ticks = r.Int(1, 12);
      } else if (move < 82) {
        by = minutes{r.Int(2, 180)};
      } else if (move < 85) {
        by = hours{24 * r.Int(1, 8)} + minutes{r.Int(-60, 60)};
      } else if (move < 91) {
        by = -seconds{r.Int(1, 90)};
      } else if (move < 97) {
        by = -minutes{r.Int(2, 120)};
      } else {
        by = -hours{24 * r.Int(1, 2)} - minutes{r.Int(0, 60)};
      }
      for (int t = 0; t < ticks; ++t) {
        now += by;
        // Listed with no edit before the scheduler's own check, so both sides judge the same
        // alarms in the same order.
        const auto listed = d.store.ListAlarms();
        ASSERT_TRUE(listed);
        const Strings want = rule.Check(now, *listed);
        s.check(now, fired);
        Strings got;
        while (s.Events().Size() > 0) {
          const auto e = s.Events().TakeFor(0ms);
          if (const auto* f = std::get_if<scheduler::AlarmFired>(&*e)) {
            got.push_back(EveryAlarm::Fired(f->Alarm));
          } else if (const auto* m = std::get_if<scheduler::AlarmsMissed>(&*e)) {
            got.push_back(EveryAlarm::Missed(m->Missed));
          }
        }
        std::string alarmsText;
        for (const auto& a : *listed) alarmsText += "\n  " + EveryAlarm::Fired(a);
        // Stops at the first difference, since from there on the two memories may differ and later
        // mismatches would say nothing new.
        ASSERT_EQ(got, want) << "scenario " << scenario << " in " << zoneName << ", step " << step
                             << ", at " << date::format("%F %T UTC", floor<seconds>(now))
                             << alarmsText;
        for (const auto& w : want) (w.starts_with("fire") ? fires : reports) += 1;
      }
    }
  }
  // The walk does reach what it is meant to test.
  EXPECT_GT(fires, 300);
  EXPECT_GT(reports, 20);
}

}  // namespace
