#include "db/time_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace db {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A cursor over the text being read; every reader either consumes what it
// expects or reports false.
struct Reader {
  std::string_view s;

  bool done() const { return s.empty(); }
  bool peek(char c) const { return !s.empty() && s.front() == c; }
  bool literal(char c) {
    if (!peek(c)) return false;
    s.remove_prefix(1);
    return true;
  }
  // Exactly n decimal digits.
  bool digits(size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
  }
  // "." and one to nine digits, when present; the value in nanoseconds.
  bool fraction(int64_t& ns) {
    ns = 0;
    if (!peek('.')) return true;
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n < 1 || n > 9) return false;
    for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < n ? s[i] - '0' : 0);
    s.remove_prefix(n);
    return true;
  }
};

struct WallTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

bool readDate(Reader& r, WallTime& w) {
  return r.digits(4, w.year) && r.literal('-') && r.digits(2, w.month) && r.literal('-') &&
         r.digits(2, w.day);
}

// HH:MM, then :SS and a fraction when `withSeconds`.
bool readClock(Reader& r, WallTime& w, bool withSeconds) {
  if (!(r.digits(2, w.hour) && r.literal(':') && r.digits(2, w.minute))) return false;
  if (!withSeconds) return true;
  return r.literal(':') && r.digits(2, w.second) && r.fraction(w.nanos);
}

// A sign and hhmm, or hh:mm with `colon`; the offset east of UTC in seconds.
bool readOffset(Reader& r, bool colon, int64_t& offset) {
  int sign = 0;
  if (r.literal('+')) {
    sign = 1;
  } else if (r.literal('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh = 0, mm = 0;
  if (!r.digits(2, hh)) return false;
  if (colon && !r.literal(':')) return false;
  if (!r.digits(2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  offset = sign * (hh * 3600 + mm * 60);
  return true;
}

// A zone abbreviation as the time-zone data writes them: letters, or a signed
// number of hours and minutes such as "+03" or "+0545".
bool readZoneName(Reader& r) {
  size_t n = 0;
  while (n < r.s.size()) {
    char c = r.s[n];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-';
    if (!ok) break;
    ++n;
  }
  if (n == 0) return false;
  r.s.remove_prefix(n);
  return true;
}

// The instant of a wall time at a fixed offset; nullopt for an impossible date
// or time, or one that the clock cannot represent.
std::optional<TimePoint> toInstant(const WallTime& w, int64_t offset) {
  date::year_month_day ymd{date::year{w.year}, date::month{static_cast<unsigned>(w.month)},
                           date::day{static_cast<unsigned>(w.day)}};
  if (!ymd.ok() || w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  int64_t secs = date::sys_days(ymd).time_since_epoch().count() * int64_t{86400} +
                 w.hour * int64_t{3600} + w.minute * int64_t{60} + w.second - offset;
  using Rep = TimePoint::duration::rep;
  constexpr int64_t kPerSecond = TimePoint::duration::period::den;
  constexpr int64_t kLimit = std::numeric_limits<Rep>::max() / kPerSecond - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  auto d = std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(w.nanos));
  return TimePoint(d);
}

// "YYYY-MM-DD HH:MM:SS[.f] ±hhmm ZONE".
std::optional<TimePoint> parseOwnForm(std::string_view text) {
  Reader r{text};
  WallTime w;
  int64_t offset = 0;
  if (!(readDate(r, w) && r.literal(' ') && readClock(r, w, true) && r.literal(' ') &&
        readOffset(r, false, offset) && r.literal(' ') && readZoneName(r) && r.done())) {
    return std::nullopt;
  }
  return toInstant(w, offset);
}

// The forms without a zone name, tried in order; those without an offset are UTC.
std::optional<TimePoint> parseOtherForms(std::string_view text) {
  enum class Clock { SecondsWithOffset, Seconds, Minutes, None };
  for (Clock clock : {Clock::SecondsWithOffset, Clock::Seconds, Clock::Minutes, Clock::None}) {
    for (char sep : {' ', 'T'}) {
      if (clock == Clock::None && sep == 'T') continue;
      Reader r{text};
      WallTime w;
      int64_t offset = 0;
      if (!readDate(r, w)) return std::nullopt;
      bool ok = true;
      if (clock != Clock::None) {
        ok = r.literal(sep) && readClock(r, w, clock != Clock::Minutes);
        if (ok && clock == Clock::SecondsWithOffset) ok = readOffset(r, true, offset);
      }
      if (ok && r.done()) return toInstant(w, offset);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string FormatStoredTime(TimePoint t, const base::Zone& zone) {
  auto ns = std::chrono::floor<nanoseconds>(t);
  auto secs = std::chrono::floor<seconds>(ns);
  int64_t frac = (ns - secs).count();

  int64_t offset = 0;
  std::string abbrev = "UTC";
  date::local_seconds local{secs.time_since_epoch()};
  if (zone != nullptr) {
    auto info = zone->get_info(secs);
    offset = info.offset.count();
    abbrev = info.abbrev;
    local = date::local_seconds{secs.time_since_epoch() + info.offset};
  }
  // A zone made from a rule may carry any name ("<a b>5"); the readers take
  // letters, digits and signs only, so such a name is written as its offset.
  const bool readable = !abbrev.empty() && std::all_of(abbrev.begin(), abbrev.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-';
  });

  std::string out = date::format("%Y-%m-%d %H:%M:%S", local);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  int64_t mag = offset < 0 ? -offset : offset;
  const std::string numeric =
      fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', mag / 3600, mag % 3600 / 60);
  out += fmt::format(" {} {}", numeric, readable ? abbrev : numeric);
  return out;
}

std::optional<TimePoint> ParseStoredTime(std::string_view text) {
  // A trailing monotonic-clock reading ("m=...") is no part of the instant.
  std::string_view own = text;
  if (size_t m = text.find("m=", 1); m != std::string_view::npos) own = text.substr(0, m);
  if (auto t = parseOwnForm(base::Trim(own))) return t;

  std::string_view rest = text;
  if (!rest.empty() && rest.back() == 'Z') rest.remove_suffix(1);
  return parseOtherForms(rest);
}

}  // namespace db
