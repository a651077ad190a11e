// Random expressions against a naive matcher that reads the items directly:
// whatever the bitmasks and the skipping search do, the answer for a minute
// must be what the fields of its wall-clock time say.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/timezone.hpp"
#include "db/alarm.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using namespace std::chrono;
using scheduler::TimePoint;

struct Item {
  enum Kind { Star, Value, Range } kind = Star;
  int lo = 0, hi = 0;
  int step = 0;  // 0: no step
};

struct Field {
  int min, max;
  std::vector<Item> items;
};

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }

  Item RandomItem(int min, int max) {
    Item it;
    int r = Int(0, 9);
    if (r < 3) {
      it.kind = Item::Star;
    } else if (r < 7) {
      it.kind = Item::Value;
      it.lo = Int(min, max);
    } else {
      it.kind = Item::Range;
      it.lo = Int(min, max);
      it.hi = Int(it.lo, max);
    }
    if (Chance(35)) it.step = Chance(20) ? 1 : Int(2, max - min + 3);
    return it;
  }
  // An item that certainly contains v.
  Item ItemWith(int v, int min, int max) {
    Item it;
    switch (Int(0, 3)) {
      case 0:
        it.kind = Item::Value;
        it.lo = v;
        break;
      case 1:
        it.kind = Item::Range;
        it.lo = Int(min, v);
        it.hi = Int(v, max);
        break;
      case 2: {
        it.kind = Item::Value;  // a value with a step runs to the end of the field
        it.step = Int(1, 7);
        const int lo = v - it.step * Int(0, 3);
        it.lo = lo >= min ? lo : v;
        break;
      }
      default:
        it.kind = Item::Star;
        it.step = Chance(50) ? 1 : 0;
        break;
    }
    return it;
  }

  std::string Render(const Item& it, int field) {
    auto value = [&](int v) {
      if (field == 3 && Chance(30)) return Case(kMonths[v - 1]);
      if (field == 4 && Chance(30)) return Case(kDays[v]);
      return (Chance(10) ? "+" : "") + std::to_string(v);
    };
    std::string s;
    switch (it.kind) {
      case Item::Star:
        s = Chance(20) ? "?" : "*";
        if (Chance(10)) s += "-" + std::to_string(Int(0, 99));
        break;
      case Item::Value:
        s = value(it.lo);
        break;
      case Item::Range:
        s = value(it.lo) + "-" + value(it.hi);
        break;
    }
    if (it.step != 0) s += "/" + std::to_string(it.step);
    return s;
  }

  std::string Render(const std::vector<Field>& fields) {
    std::string out;
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f > 0) out += Chance(10) ? "  \t" : " ";
      std::string text;
      for (size_t i = 0; i < fields[f].items.size(); ++i) {
        if (i > 0) text += ",";
        if (Chance(5)) text += ",";  // an empty item
        text += Render(fields[f].items[i], static_cast<int>(f));
      }
      if (text.empty()) text = ",";
      out += text;
    }
    return out;
  }

 private:
  std::string Case(std::string s) {
    for (char& c : s) {
      if (Chance(40)) c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }
  std::mt19937 rng_;
};

const int kMin[] = {0, 0, 1, 1, 0};
const int kMax[] = {59, 23, 31, 12, 6};

bool ItemHas(const Item& it, int v, int min, int max) {
  int lo = min, hi = max;
  if (it.kind == Item::Value) {
    lo = it.lo;
    hi = it.step != 0 ? max : it.lo;
  } else if (it.kind == Item::Range) {
    lo = it.lo;
    hi = it.hi;
  }
  if (v < lo || v > hi) return false;
  return (v - lo) % (it.step == 0 ? 1 : it.step) == 0;
}

bool FieldHas(const Field& f, int v) {
  for (const auto& it : f.items) {
    if (ItemHas(it, v, f.min, f.max)) return true;
  }
  return false;
}

bool Starred(const Field& f) {
  for (const auto& it : f.items) {
    if (it.kind == Item::Star && it.step <= 1) return true;
  }
  return false;
}

// Whether a wall-clock minute satisfies the fields, read one by one.
bool WallMatches(const std::vector<Field>& fields, date::local_seconds local) {
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> tod{local - day};
  const int values[] = {static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.hours().count()),
                        static_cast<int>(static_cast<unsigned>(ymd.day())),
                        static_cast<int>(static_cast<unsigned>(ymd.month())),
                        static_cast<int>(date::weekday{day}.c_encoding())};
  for (int f : {0, 1, 3}) {
    if (!FieldHas(fields[static_cast<size_t>(f)], values[f])) return false;
  }
  const bool dom = FieldHas(fields[2], values[2]);
  const bool dow = FieldHas(fields[4], values[4]);
  return (Starred(fields[2]) || Starred(fields[4])) ? (dom && dow) : (dom || dow);
}

// The reference: date's own conversion of the instant, then the fields. A
// wall-clock minute is due at its first pass only; the minutes the clock
// jumped over to reach t make t due when one of them matches.
bool NaiveDue(const std::vector<Field>& fields, TimePoint t, const date::time_zone* zone) {
  const auto at = floor<seconds>(t);
  const auto local = date::zoned_time<seconds>(zone, at).get_local_time();
  if (floor<minutes>(local) != local) return false;
  if (zone->to_sys(local, date::choose::earliest) == at && WallMatches(fields, local)) return true;
  const auto before = date::zoned_time<seconds>(zone, at - minutes{1}).get_local_time();
  for (auto skipped = before + minutes{1}; skipped < local; skipped += minutes{1}) {
    if (WallMatches(fields, skipped)) return true;
  }
  return false;
}

// Minutes to probe in a zone: random ones from 2020 to 2035 and the three
// hours around each of its offset changes in those years.
std::vector<TimePoint> ProbeMinutes(const date::time_zone* zone, Gen& gen) {
  std::vector<TimePoint> out;
  const auto begin = date::sys_days{date::year{2020} / 1 / 1};
  const auto end = date::sys_days{date::year{2036} / 1 / 1};
  const auto span = duration_cast<minutes>(end - begin).count();
  for (int i = 0; i < 1500; ++i) out.push_back(begin + minutes{gen.Int(0, int(span))});
  for (auto t = date::sys_seconds{begin}; t < end;) {
    const auto info = zone->get_info(t);
    if (info.end >= end) break;
    for (int k = 0; k < 12; ++k) out.push_back(info.end + minutes{gen.Int(-90, 90)});
    t = info.end;
  }
  return out;
}

std::vector<Field> RandomFields(Gen& gen) {
  std::vector<Field> fields;
  for (int f = 0; f < 5; ++f) {
    Field field{kMin[f], kMax[f], {}};
    // Mostly stars in the coarse fields, so that matches are common.
    const bool star = f >= 2 ? gen.Chance(55) : gen.Chance(25);
    if (star) {
      field.items.push_back(Item{});
    } else {
      const int n = gen.Chance(3) ? 0 : gen.Int(1, 3);
      for (int i = 0; i < n; ++i) field.items.push_back(gen.RandomItem(kMin[f], kMax[f]));
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

// Fields built to contain the wall-clock values of a given local time (which
// may lie in a daylight-saving gap, and then rings at the gap's end).
std::vector<Field> FieldsAround(date::local_seconds local, Gen& gen) {
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> tod{local - day};
  const int values[] = {static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.hours().count()),
                        static_cast<int>(static_cast<unsigned>(ymd.day())),
                        static_cast<int>(static_cast<unsigned>(ymd.month())),
                        static_cast<int>(date::weekday{day}.c_encoding())};
  std::vector<Field> fields;
  for (int f = 0; f < 5; ++f) {
    Field field{kMin[f], kMax[f], {}};
    if (gen.Chance(30)) field.items.push_back(gen.RandomItem(kMin[f], kMax[f]));
    field.items.push_back(gen.ItemWith(values[f], kMin[f], kMax[f]));
    fields.push_back(std::move(field));
  }
  return fields;
}

class CronProperty : public ::testing::TestWithParam<const char*> {};

TEST_P(CronProperty, DueExactlyWhenTheWallClockFieldsMatch) {
  const date::time_zone* zone = base::FindZone(GetParam());
  ASSERT_NE(zone, nullptr);
  Gen gen(20260329u + static_cast<uint32_t>(std::hash<std::string>{}(GetParam()) & 0xffff));
  const auto probes = ProbeMinutes(zone, gen);

  int due = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    const TimePoint t = probes[i];
    std::vector<Field> fields;
    if (i % 3 == 0) {
      // Aimed at the probe's wall time, or at a wall time half an hour off,
      // which near a change may be one that is skipped or repeated.
      auto local = date::zoned_time<seconds>(zone, floor<seconds>(t)).get_local_time();
      if (gen.Chance(30)) local += minutes{gen.Chance(50) ? 30 : -30};
      fields = FieldsAround(local, gen);
    } else {
      fields = RandomFields(gen);
    }
    const std::string expr = gen.Render(fields);
    db::Alarm alarm;
    alarm.Trigger = expr;
    alarm.Enabled = true;

    // Each probe minute and its neighbours, at various seconds within the minute.
    for (int k = -1; k <= 1; ++k) {
      const TimePoint minute = t + minutes{k};
      const bool want = NaiveDue(fields, minute, zone);
      const TimePoint now = minute + seconds{gen.Int(0, 59)} + milliseconds{gen.Int(0, 999)};
      ASSERT_EQ(scheduler::shouldTrigger(alarm, now, zone), want)
          << "expression '" << expr << "' at "
          << date::format("%F %T %Z", date::zoned_time<seconds>(zone, floor<seconds>(now)));
      due += want;
    }
  }
  EXPECT_GT(due, 100);  // the generator does produce matches
}

TEST_P(CronProperty, NextIsTheFirstMatchingMinute) {
  const date::time_zone* zone = base::FindZone(GetParam());
  ASSERT_NE(zone, nullptr);
  Gen gen(7u + static_cast<uint32_t>(std::hash<std::string>{}(GetParam()) & 0xffff));
  auto probes = ProbeMinutes(zone, gen);
  probes.resize(std::min<size_t>(probes.size(), 400));
  constexpr int kHorizon = 2 * 24 * 60;  // minutes scanned by the reference

  for (const TimePoint base : probes) {
    const auto fields = RandomFields(gen);
    const std::string expr = gen.Render(fields);
    auto schedule = scheduler::ParseCron(expr, zone);
    ASSERT_TRUE(schedule) << expr << ": " << schedule.error().message();
    const TimePoint after = base + seconds{gen.Int(0, 59)};

    std::optional<TimePoint> want;
    for (int m = 1; m <= kHorizon && !want; ++m) {
      const TimePoint cand = floor<minutes>(after) + minutes{m};
      if (NaiveDue(fields, cand, zone)) want = cand;
    }
    const auto got = schedule->Next(after);
    if (want) {
      ASSERT_EQ(got, want) << "expression '" << expr << "'";
    } else {
      ASSERT_TRUE(!got || *got > floor<minutes>(after) + minutes{kHorizon})
          << "expression '" << expr << "'";
      if (got) {
        ASSERT_TRUE(NaiveDue(fields, *got, zone)) << "expression '" << expr << "'";
      }
    }
  }
}

TEST_P(CronProperty, LastInIsTheLatestMatchingMinuteOfTheWindow) {
  const date::time_zone* zone = base::FindZone(GetParam());
  ASSERT_NE(zone, nullptr);
  Gen gen(11u + static_cast<uint32_t>(std::hash<std::string>{}(GetParam()) & 0xffff));
  auto probes = ProbeMinutes(zone, gen);
  probes.resize(std::min<size_t>(probes.size(), 400));

  for (const TimePoint base : probes) {
    const auto fields = RandomFields(gen);
    const std::string expr = gen.Render(fields);
    auto schedule = scheduler::ParseCron(expr, zone);
    ASSERT_TRUE(schedule) << expr << ": " << schedule.error().message();
    // Windows from a minute to two days, ending near the probe (often across an offset change).
    const TimePoint to = floor<minutes>(base) + minutes{gen.Int(-60, 60)};
    const TimePoint from = to - minutes{gen.Int(1, 2 * 24 * 60)};

    std::optional<TimePoint> want;
    for (TimePoint cand = to - minutes{1}; cand >= from && !want; cand -= minutes{1}) {
      if (NaiveDue(fields, cand, zone)) want = cand;
    }
    ASSERT_EQ(schedule->LastIn(from, to), want)
        << "expression '" << expr << "' before "
        << date::format("%F %T %Z", date::zoned_time<seconds>(zone, floor<seconds>(to)));
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, CronProperty,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York",
                                           "Australia/Lord_Howe", "Asia/Kathmandu"),
                         [](const auto& zone) {
                           std::string name = zone.param;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

}  // namespace
