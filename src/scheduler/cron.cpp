/*
 * Turns a five-field cron expression into bit sets and finds the instants at which it is due in a
 * time zone. ParseCron fills one integer per field, where bit v stands for value v. Searching has
 * two layers: search and searchLast cut real time into stretches of constant UTC offset, and
 * searchLocal and searchLocalLast look for a matching wall-clock minute within given wall-clock
 * bounds. Next, NextWithin, LastIn and ActivatesAt choose the bounds and convert the result. The
 * rules for skipped and repeated wall times therefore live in the two stretch walkers and must
 * stay alike in both.
 */
#include "scheduler/cron.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/timezone.hpp"

namespace scheduler {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

struct FieldRule {
  int64_t min;
  int64_t max;
  const std::string_view* names;  // names[i] stands for min + i; null when the field has none
  size_t nameCount;
};

// The order is that of the fields in the expression: minute, hour, day of month, month, weekday.
// ParseCron uses the same index for the bits and the stars. Each maximum is below 64, so a checked
// value can be a bit position. Weekdays end at 6, so 7 is refused for Sunday.
constexpr std::array<FieldRule, 5> kFields = {{
    {0, 59, nullptr, 0},
    {0, 23, nullptr, 0},
    {1, 31, nullptr, 0},
    {1, 12, kMonthNames.data(), kMonthNames.size()},
    {0, 6, kWeekdayNames.data(), kWeekdayNames.size()},
}};

// Calls f(field) for every run of non-blank characters.
template <class F>
void forEachField(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !base::IsSpace(s[j])) ++j;
    // Blanks at the end of the text leave j equal to i, so no empty field is reported.
    if (j > i) f(s.substr(i, j - i));
    i = j;
  }
}

// An optionally signed decimal integer; anything beyond 64 bits is refused
// rather than wrapped, so a huge number can never alias a small one.
base::Result<int64_t> readInt(std::string_view text) {
  const auto n = base::ParseInt(text);
  if (n) return *n;
  const std::string_view why =
      n.error() == base::IntError::Range ? "value out of range" : "invalid syntax";
  return base::Fail(fmt::format("failed to parse int from {}: {}", text, why));
}

base::Result<int64_t> readValue(std::string_view text, const FieldRule& field) {
  // Names are matched only at exactly three letters, in either case. A longer word such as
  // "monday" goes on to readInt and fails there.
  if (field.names != nullptr && text.size() == 3) {
    for (size_t i = 0; i < field.nameCount; ++i) {
      std::string_view name = field.names[i];
      bool same = true;
      for (size_t k = 0; k < 3 && same; ++k) {
        char c = text[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == name[k];
      }
      // "mar" has index 2 and the month field begins at 1, which gives 3; "sun" has index 0 and
      // the weekday field begins at 0, which gives 0.
      if (same) return field.min + static_cast<int64_t>(i);
    }
  }
  return readInt(text);
}

base::Result<int64_t> readStep(std::string_view text) {
  auto n = readInt(text);
  if (!n) return n;
  // A step of 0 passes here. parseItem refuses it later, after its range checks, which keeps the
  // order of the reported faults.
  if (*n < 0) return base::Fail(fmt::format("negative number ({}) not allowed: {}", *n, text));
  return n;
}

// One list item: "*", "?", a value or a range, each with an optional "/step".
// The checks run in a fixed order so that the first fault reported is stable.
base::Result<void> parseItem(std::string_view item, const FieldRule& field, uint64_t& bits,
                             bool& starred) {
  const size_t slash = item.find('/');
  const std::string_view range = item.substr(0, slash);

  int64_t start = 0;
  int64_t end = 0;
  bool single = false;
  bool star = false;
  if (!range.empty() && (range[0] == '*' || range[0] == '?') &&
      (range.size() == 1 || range[1] == '-')) {
    // "*-anything" is read as "*": what follows the hyphen is ignored.
    start = field.min;
    end = field.max;
    star = true;
    single = range.find('-') == std::string_view::npos;
  } else {
    const size_t hyphen = range.find('-');
    // The text is split at the first hyphen, so "-5" has an empty low part and is never read as a
    // negative number.
    auto lo = readValue(range.substr(0, hyphen), field);
    if (!lo) return base::Fail(lo.error());
    start = *lo;
    if (hyphen == std::string_view::npos) {
      end = start;
      single = true;
    } else {
      std::string_view high = range.substr(hyphen + 1);
      // This refuses "1-2-3" and also "1--2", so a negative upper end cannot slip through either.
      if (high.find('-') != std::string_view::npos) {
        return base::Fail(fmt::format("too many hyphens: {}", item));
      }
      auto hi = readValue(high, field);
      if (!hi) return base::Fail(hi.error());
      end = *hi;
    }
  }

  int64_t step = 1;
  if (slash != std::string_view::npos) {
    std::string_view stepText = item.substr(slash + 1);
    if (stepText.find('/') != std::string_view::npos) {
      return base::Fail(fmt::format("too many slashes: {}", item));
    }
    auto s = readStep(stepText);
    if (!s) return base::Fail(s.error());
    step = *s;
    // "5/15" runs from 5 to the end of the field.
    if (single) end = field.max;
    if (step > 1) star = false;
  }

  // Together with the next two checks this holds start and end within the field, which keeps the
  // shift in the loop below defined.
  if (start < field.min) {
    return base::Fail(
        fmt::format("beginning of range ({}) below minimum ({}): {}", start, field.min, item));
  }
  if (end > field.max) {
    return base::Fail(
        fmt::format("end of range ({}) above maximum ({}): {}", end, field.max, item));
  }
  if (start > end) {
    return base::Fail(
        fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, item));
  }
  // The loop below would never end with a step of 0, since v would stop growing.
  if (step == 0) {
    return base::Fail(fmt::format("step of range should be a positive number: {}", item));
  }

  // With "10-30/15" bit 10 is set first and 15 is not above the remaining 20, so v becomes 25. Bit
  // 25 is set, 15 is above the remaining 5, and the loop ends.
  for (int64_t v = start; v <= end; v += step) {
    bits |= uint64_t{1} << v;
    if (step > end - v) break;  // the next value would be past the end (or overflow)
  }
  // One plain star anywhere in a list marks the whole field, so "*,5" counts as starred. A starred
  // field always has all its bits set.
  starred = starred || star;
  return {};
}

base::Result<void> parseField(std::string_view text, const FieldRule& field, uint64_t& bits,
                              bool& starred) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) comma = text.size();
    // Empty items are skipped, so "1,,2" reads like "1,2". A field of commas alone yields no bits
    // and no error; canMatch deals with such sets.
    if (comma > i) {
      auto r = parseItem(text.substr(i, comma - i), field, bits, starred);
      if (!r) return r;
    }
    i = comma + 1;
  }
  return {};
}

base::Zone utcZone() {
  static const date::time_zone* const kUtc = base::FindZone("UTC");
  return kUtc;
}

// The highest set bit; bits must not be 0.
unsigned highestBit(uint64_t bits) {
  return 63U - static_cast<unsigned>(std::countl_zero(bits));
}

// Bits 0 to n, inclusive.
uint64_t upTo(unsigned n) {
  // Shifting a 64-bit value by 64 is undefined, so n = 63 gets the full mask directly. For n = 5
  // the result is 63, which is bits 0 to 5.
  return n >= 63 ? ~uint64_t{0} : (uint64_t{1} << (n + 1)) - 1;
}

// Months count from 1, so index 0 is only a filler. February has 29 days here because a schedule
// for the 29th does match in leap years.
constexpr std::array<unsigned, 13> kLongestMonth = {0,  31, 29, 31, 30, 31, 30,
                                                    31, 31, 30, 31, 30, 31};

// Bit 0 is cleared because no month has a day 0. The shift stays in range since last is at most
// 31.
uint64_t dayRange(unsigned last) {
  return ((uint64_t{1} << (last + 1)) - 1) & ~uint64_t{1};
}

}  // namespace

// A zone prefix in the expression wins over localZone, and a null localZone means UTC. When
// anything fails, only the error is returned, never a partly filled schedule.
base::Result<CronSchedule> ParseCron(std::string_view expr, const base::Zone& localZone) {
  if (expr.empty()) return base::Fail("empty spec string");

  CronSchedule s;
  s.zone_ = localZone != nullptr ? localZone : utcZone();

  std::string_view rest = expr;
  if (expr.starts_with("TZ=") || expr.starts_with("CRON_TZ=")) {
    const size_t blank = expr.find(' ');
    if (blank == std::string_view::npos) {
      return base::Fail("time zone prefix must be followed by a blank and the five fields");
    }
    const size_t eq = expr.find('=');
    // In "TZ=UTC 0 9 * * *" the equals sign is at 2 and the blank at 6, so three characters from
    // position 3 are taken: "UTC".
    const std::string_view name = expr.substr(eq + 1, blank - eq - 1);
    // Only zones of the system's time-zone data: never a path of our choosing.
    const date::time_zone* zone = base::FindZone(name);
    if (zone == nullptr) {
      return base::Fail(fmt::format("provided bad location {}: unknown time zone {}", name, name));
    }
    s.zone_ = zone;
    // Trimming lets the check for '@' below see the first real character even when several blanks
    // follow the zone.
    rest = base::Trim(expr.substr(blank));
  }

  if (rest.starts_with('@')) {
    return base::Fail(fmt::format("parser does not accept descriptors: {}", rest));
  }

  std::array<std::string_view, 5> fields;
  size_t count = 0;
  forEachField(rest, [&](std::string_view f) {
    // Surplus fields are counted but not stored, so the array is not overrun and the message can
    // still give the true number.
    if (count < fields.size()) fields[count] = f;
    ++count;
  });
  if (count != fields.size()) {
    std::string found;
    forEachField(rest, [&](std::string_view f) {
      if (!found.empty()) found += ' ';
      found += f;
    });
    return base::Fail(fmt::format("expected exactly 5 fields, found {}: [{}]", count, found));
  }

  std::array<uint64_t, 5> bits{};
  std::array<bool, 5> starred{};
  for (size_t i = 0; i < fields.size(); ++i) {
    auto r = parseField(fields[i], kFields[i], bits[i], starred[i]);
    if (!r) return base::Fail(r.error());
  }
  // The narrowing casts below lose nothing, because the largest value among those four fields is
  // 31, the top bit of a 32-bit integer.
  s.minute_ = bits[0];
  s.hour_ = static_cast<uint32_t>(bits[1]);
  s.dom_ = static_cast<uint32_t>(bits[2]);
  s.month_ = static_cast<uint32_t>(bits[3]);
  s.dow_ = static_cast<uint32_t>(bits[4]);
  s.domStar_ = starred[2];
  s.dowStar_ = starred[4];
  return s;
}

bool CronSchedule::Matches(const WallFields& f) const {
  auto has = [](uint64_t bits, int v) { return v >= 0 && v < 64 && ((bits >> v) & 1) != 0; };
  if (!has(minute_, f.minute) || !has(hour_, f.hour) || !has(month_, f.month)) return false;
  const bool dom = has(dom_, f.day);
  const bool dow = has(dow_, f.weekday);
  // With a star in either day field both must hold, and as the star always does, the other one
  // decides. With two restricted fields one is enough: "0 9 13 * 5" matches every 13th and also
  // every Friday.
  return (domStar_ || dowStar_) ? (dom && dow) : (dom || dow);
}

// Tells whether any date can ever satisfy the fields, so that a search does not walk its whole
// range in vain. "0 0 30 2 *" cannot, as February has no 30th; "0 0 30 2 1" can, because its
// Mondays suffice.
bool CronSchedule::canMatch() const {
  if (minute_ == 0 || hour_ == 0 || month_ == 0) return false;
  // Every weekday occurs in every month, so only the day of month can rule a month out.
  for (unsigned m = 1; m <= 12; ++m) {
    if (((month_ >> m) & 1) == 0) continue;
    const bool dom = (dom_ & dayRange(kLongestMonth[m])) != 0;
    const bool dow = dow_ != 0;
    if ((domStar_ || dowStar_) ? (dom && dow) : (dom || dow)) return true;
  }
  return false;
}

// Bit d is set for each day d of the month that satisfies the day fields.
uint64_t CronSchedule::daysOfMonth(date::year_month ym) const {
  const unsigned last = static_cast<unsigned>((ym / date::last).day());
  const uint64_t valid = dayRange(last);
  const unsigned first = date::weekday{date::local_days{ym / 1}}.c_encoding();
  // Days 1, 8, 15, 22, 29 (shifted to the first day with the wanted weekday).
  constexpr uint64_t kWeekly = 1 | (1 << 7) | (1 << 14) | (1 << 21) | (1 << 28);
  uint64_t byWeekday = 0;
  for (unsigned w = 0; w < 7; ++w) {
    // If the month begins on a Wednesday (3), Monday (1) gives (1 + 7 - 3) % 7 = 5 and a shift of
    // 6, hence days 6, 13, 20, 27 and 34. The mask with valid below removes the 34.
    if ((dow_ >> w) & 1) byWeekday |= kWeekly << (1 + (w + 7 - first) % 7);
  }
  const uint64_t byDay = dom_ & valid;
  byWeekday &= valid;
  return (domStar_ || dowStar_) ? (byDay & byWeekday) : (byDay | byWeekday);
}

// The first matching wall-clock minute in [from, to), read as plain calendar
// values. Non-matching months, days and hours are skipped whole.
std::optional<CronSchedule::LocalMinutes> CronSchedule::searchLocal(LocalMinutes from,
                                                                    LocalMinutes to) const {
  // Every skip moves from to the start of a later month, day or hour and begins the loop again, so
  // the larger units are checked afresh after each jump.
  while (from < to) {
    const date::local_days day = std::chrono::floor<days>(from);
    const date::year_month_day ymd{day};
    const date::year_month ym = ymd.year() / ymd.month();
    const auto nextMonth = [&] {
      return LocalMinutes{date::local_days{(ym + date::months{1}) / 1}};
    };

    if (((month_ >> static_cast<unsigned>(ymd.month())) & 1) == 0) {
      from = nextMonth();
      continue;
    }
    const unsigned d = static_cast<unsigned>(ymd.day());
    const uint64_t dayBits = daysOfMonth(ym) & ~((uint64_t{1} << d) - 1);
    if (dayBits == 0) {
      from = nextMonth();
      continue;
    }
    const unsigned nd = static_cast<unsigned>(std::countr_zero(dayBits));
    if (nd != d) {
      from = LocalMinutes{date::local_days{ym / date::day{nd}}};
      continue;
    }
    const auto tod = std::chrono::duration_cast<minutes>(from - day).count();
    const unsigned h = static_cast<unsigned>(tod / 60);
    const unsigned m = static_cast<unsigned>(tod % 60);
    // Hours already past are masked off. For "30 9 * * *" from 10:15 nothing is left, so from
    // becomes the next midnight, then 09:00, and the minute step finds 09:30.
    const uint32_t hourBits = hour_ & ~((uint32_t{1} << h) - 1);
    if (hourBits == 0) {
      from = LocalMinutes{day + days{1}};
      continue;
    }
    const unsigned nh = static_cast<unsigned>(std::countr_zero(hourBits));
    if (nh != h) {
      from = day + hours{nh};
      continue;
    }
    const uint64_t minuteBits = minute_ & ~((uint64_t{1} << m) - 1);
    if (minuteBits == 0) {
      // For h = 23 this is hour 24, the next day's midnight, whose day and month the next round
      // checks.
      from = day + hours{h + 1};
      continue;
    }
    const LocalMinutes found = day + hours{h} + minutes{std::countr_zero(minuteBits)};
    // The jumps above are not limited by to, so the first match may lie beyond it.
    if (found < to) return found;
    return std::nullopt;
  }
  return std::nullopt;
}

// The wall time at which the stretch before `info` ended, when `near` lies so
// close after the beginning of `info` that a gap or a repeat there can matter;
// nullopt otherwise. No zone has moved its clock by more than a day at once.
std::optional<date::local_seconds> CronSchedule::wallEndBefore(const date::sys_info& info,
                                                               date::sys_seconds near) const {
  if (near - info.begin >= hours{26}) return std::nullopt;
  try {
    // The second before the change still has the old offset. Applied to the moment of the change,
    // it tells where the old clock had got to: going from +1 h to +2 h at 01:00 UTC gives 02:00,
    // while the new clock starts at 03:00.
    const date::sys_info before = zone_->get_info(info.begin - seconds{1});
    return date::local_seconds{info.begin.time_since_epoch() + before.offset};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first activation c with lo <= c < sysEnd whose wall time is before
// localEnd. The zone's offset is constant between two of its transitions, so
// each such stretch is one contiguous run of wall-clock minutes: search each
// stretch in turn. A wall-clock time is due once, as an alarm clock rings it:
// where a change repeats wall times, only at their first pass; where a change
// skips them, any matching minute of the gap makes the first minute after it
// due, once however many of them match.
std::optional<date::sys_seconds> CronSchedule::search(date::sys_seconds lo,
                                                      date::sys_seconds sysEnd,
                                                      date::local_seconds localEnd) const {
  if (!canMatch() || zone_ == nullptr) return std::nullopt;
  date::sys_seconds cur = lo;
  while (cur < sysEnd) {
    date::sys_info info;
    try {
      info = zone_->get_info(cur);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const date::sys_seconds stretchEnd = info.end < sysEnd ? info.end : sysEnd;
    const auto toLocal = [&](date::sys_seconds t) {
      return date::local_seconds{t.time_since_epoch() + info.offset};
    };
    date::local_seconds localStop = toLocal(stretchEnd);
    const bool lastStretch = stretchEnd >= sysEnd || localStop >= localEnd;
    if (localStop > localEnd) localStop = localEnd;

    // Rounding up keeps a start at 10:00:01 from finding 10:00, which has already passed.
    LocalMinutes from = std::chrono::ceil<minutes>(toLocal(cur));
    if (const auto wallBefore = wallEndBefore(info, cur)) {
      const date::local_seconds wallBegin = toLocal(info.begin);
      // The clock jumped forward. If it went from 02:00 to 03:00, "30 2 * * *" is due at 03:00.
      // This comes before the normal search because ring is the first whole minute of the stretch,
      // and ring >= cur keeps it from being found again by a later start.
      if (*wallBefore < wallBegin) {
        const date::sys_seconds ring = std::chrono::ceil<minutes>(info.begin);
        if (ring >= cur && ring < stretchEnd && toLocal(ring) < localEnd &&
            searchLocal(std::chrono::ceil<minutes>(*wallBefore),
                        std::chrono::ceil<minutes>(wallBegin))) {
          return ring;
        }
      } else {
        // The clock went back or kept its offset. After a change from 03:00 to 02:00 the search
        // starts at 03:00, so 02:30 is not due a second time; with an equal offset the maximum
        // changes nothing.
        from = std::max(from, std::chrono::ceil<minutes>(*wallBefore));
      }
    }
    // The end is exclusive, so rounding up keeps the last minute that has begun: a stop at
    // 10:00:01 becomes 10:01 and still admits 10:00.
    const LocalMinutes to = std::chrono::ceil<minutes>(localStop);
    if (from < to) {
      if (auto found = searchLocal(from, to)) {
        // The offset holds for the whole stretch, so subtracting it names one exact instant even
        // for a wall time that occurs twice.
        return date::sys_seconds{found->time_since_epoch() - info.offset};
      }
    }
    // The second condition guards against a stretch that would not move cur forward.
    if (lastStretch || info.end <= cur) return std::nullopt;
    cur = info.end;
  }
  return std::nullopt;
}

// The mirror of SearchLocal: the last matching wall-clock minute in [from, to).
std::optional<CronSchedule::LocalMinutes> CronSchedule::searchLocalLast(LocalMinutes from,
                                                                        LocalMinutes to) const {
  // The end is exclusive, so the walk begins at the last minute before it.
  LocalMinutes cur = to - minutes{1};
  while (cur >= from) {
    const date::local_days day = std::chrono::floor<days>(cur);
    const date::year_month_day ymd{day};
    const date::year_month ym = ymd.year() / ymd.month();
    const auto beforeMonth = [&] { return LocalMinutes{date::local_days{ym / 1}} - minutes{1}; };

    if (((month_ >> static_cast<unsigned>(ymd.month())) & 1) == 0) {
      cur = beforeMonth();
      continue;
    }
    const unsigned d = static_cast<unsigned>(ymd.day());
    const uint64_t dayBits = daysOfMonth(ym) & upTo(d);
    if (dayBits == 0) {
      cur = beforeMonth();
      continue;
    }
    const unsigned nd = highestBit(dayBits);
    if (nd != d) {
      // Going backwards, a jump lands on the last minute of the wanted day, 23:59, so that all its
      // hours are still open. From the 20th to a wanted 5th this gives the 5th at 23:59.
      cur = LocalMinutes{date::local_days{ym / date::day{nd}} + days{1}} - minutes{1};
      continue;
    }
    const auto tod = std::chrono::duration_cast<minutes>(cur - day).count();
    const unsigned h = static_cast<unsigned>(tod / 60);
    const unsigned m = static_cast<unsigned>(tod % 60);
    // For "30 9 * * *" back from 08:10, hour 9 is masked off, so cur becomes 23:59 of the day
    // before, then 09:59, and the result is 09:30.
    const uint64_t hourBits = hour_ & upTo(h);
    if (hourBits == 0) {
      cur = LocalMinutes{day} - minutes{1};
      continue;
    }
    const unsigned nh = highestBit(hourBits);
    if (nh != h) {
      cur = day + hours{nh + 1} - minutes{1};
      continue;
    }
    const uint64_t minuteBits = minute_ & upTo(m);
    if (minuteBits == 0) {
      cur = day + hours{h} - minutes{1};
      continue;
    }
    const LocalMinutes found = day + hours{h} + minutes{highestBit(minuteBits)};
    if (found >= from) return found;
    return std::nullopt;
  }
  return std::nullopt;
}

// The mirror of Search: the stretches of constant offset from the end of
// [lo, hi) backwards, each searched from its end, by the same rule for gaps
// and repeats.
std::optional<date::sys_seconds> CronSchedule::searchLast(date::sys_seconds lo,
                                                          date::sys_seconds hi) const {
  if (!canMatch() || zone_ == nullptr) return std::nullopt;
  date::sys_seconds cur = hi;
  while (cur > lo) {
    date::sys_info info;
    try {
      // cur is exclusive, so the stretch of the second before it is wanted. At a change, asking
      // for cur itself would give the later stretch again.
      info = zone_->get_info(cur - seconds{1});
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const date::sys_seconds stretchBegin = info.begin > lo ? info.begin : lo;
    const auto toLocal = [&](date::sys_seconds t) {
      return date::local_seconds{t.time_since_epoch() + info.offset};
    };
    LocalMinutes from = std::chrono::ceil<minutes>(toLocal(stretchBegin));
    const LocalMinutes to = std::chrono::ceil<minutes>(toLocal(cur));
    // Measured from stretchBegin, not cur: if lo lies 26 hours or more into the stretch, the first
    // minute after a gap is before lo and cannot count.
    const auto wallBefore = wallEndBefore(info, stretchBegin);
    const date::local_seconds wallBegin = toLocal(info.begin);
    if (wallBefore && *wallBefore > wallBegin) {
      from = std::max(from, std::chrono::ceil<minutes>(*wallBefore));
    }
    if (from < to) {
      if (auto found = searchLocalLast(from, to)) {
        return date::sys_seconds{found->time_since_epoch() - info.offset};
      }
    }
    // The gap is looked at last because its ring is the earliest minute of the stretch; any match
    // found above is at least as late.
    if (wallBefore && *wallBefore < wallBegin) {
      const date::sys_seconds ring = std::chrono::ceil<minutes>(info.begin);
      if (ring >= lo && ring < cur &&
          searchLocal(std::chrono::ceil<minutes>(*wallBefore),
                      std::chrono::ceil<minutes>(wallBegin))) {
        return ring;
      }
    }
    if (stretchBegin <= lo || info.begin >= cur) return std::nullopt;
    cur = info.begin;
  }
  return std::nullopt;
}

std::optional<TimePoint> CronSchedule::LastIn(TimePoint lo, TimePoint hi) const {
  // Rounding both bounds up keeps [lo, hi) exact for whole seconds: a lo of 10:00:00.5 shuts out
  // 10:00:00, while a hi of 10:00:00.5 still admits it.
  const date::sys_seconds from = std::chrono::ceil<seconds>(lo);
  const date::sys_seconds to = std::chrono::ceil<seconds>(hi);
  if (from >= to) return std::nullopt;
  auto found = searchLast(from, to);
  if (!found) return std::nullopt;
  return TimePoint{found->time_since_epoch()};
}

std::optional<TimePoint> CronSchedule::NextWithin(TimePoint after, date::years span) const {
  if (zone_ == nullptr) return std::nullopt;
  // The result must be strictly later than after, so the search starts at the next whole second.
  const date::sys_seconds lo = std::chrono::floor<seconds>(after) + seconds{1};
  const date::sys_seconds sysEnd = std::chrono::floor<seconds>(TimePoint::max()) + seconds{1};
  if (lo >= sysEnd) return std::nullopt;
  date::local_seconds localAfter;
  try {
    localAfter = zone_->to_local(std::chrono::floor<seconds>(after));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The limit is in wall-clock time. A date::years unit is the average Gregorian year of
  // 31,556,952 seconds, so the span does not end on the same calendar date and time.
  auto found = search(lo, sysEnd, localAfter + std::chrono::duration_cast<seconds>(span));
  if (!found) return std::nullopt;
  return TimePoint{found->time_since_epoch()};
}

std::optional<TimePoint> CronSchedule::Next(TimePoint after) const {
  if (zone_ == nullptr) return std::nullopt;
  const date::sys_seconds lo = std::chrono::floor<seconds>(after) + seconds{1};
  // Results must stay representable as a TimePoint.
  const date::sys_seconds sysEnd = std::chrono::floor<seconds>(TimePoint::max()) + seconds{1};
  if (lo >= sysEnd) return std::nullopt;
  const date::year y = base::LocalFieldsAt(after, zone_).date.year();
  // The search stops before the start of the sixth year after the current one: from any time in
  // 2024 that is 2030-01-01 00:00. A schedule without a match by then gives nothing.
  const date::local_seconds localEnd{date::local_days{(y + date::years{6}) / 1 / 1}};
  auto found = search(lo, sysEnd, localEnd);
  if (!found) return std::nullopt;
  return TimePoint{found->time_since_epoch()};
}

// Asks search rather than Matches, so gaps and repeated wall times count exactly as they do for
// Next. The window is the minute that ends with t, and only a hit on t itself counts.
bool CronSchedule::ActivatesAt(TimePoint t) const {
  // Keeps the subtraction of a minute and the rounding down below from leaving the range of
  // TimePoint.
  if (t < TimePoint::min() + minutes{2}) return false;
  const auto before = std::chrono::floor<seconds>(t - minutes{1});
  const auto at = std::chrono::floor<seconds>(t);
  if (at.time_since_epoch() != t.time_since_epoch()) return false;  // not a whole second
  auto found = search(before + seconds{1}, at + seconds{1}, date::local_seconds::max());
  return found && *found == at;
}

// The numbers fit the bit positions that Matches tests, with months from 1 and Sunday as 0. They
// carry no offset, so both passes of a repeated wall time give the same fields.
WallFields WallFieldsAt(TimePoint t, const base::Zone& zone) {
  const base::LocalFields local = base::LocalFieldsAt(t, zone);
  WallFields f;
  f.minute = static_cast<int>(local.time.minutes().count());
  f.hour = static_cast<int>(local.time.hours().count());
  f.day = static_cast<int>(static_cast<unsigned>(local.date.day()));
  f.month = static_cast<int>(static_cast<unsigned>(local.date.month()));
  f.weekday = static_cast<int>(local.weekday.c_encoding());
  return f;
}

}  // namespace scheduler
