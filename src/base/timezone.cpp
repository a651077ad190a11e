#include "base/timezone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

// The rule zone's header defines functions that are not inline: it may be
// included by this file only. It also names hh_mm_ss with both `date` and
// `std::chrono` in use, which is ambiguous since C++20: a name of its own
// namespace is found first.
namespace Posix {  // NOLINT(readability-identifier-naming): the date library's namespace
template <class Duration>
// NOLINTNEXTLINE(readability-identifier-naming): the name the date library looks up
using hh_mm_ss = date::hh_mm_ss<Duration>;
}
#include <date/ptz.h>

namespace base {

namespace {

const date::time_zone* utcZone() {
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

date::sys_info utcInfo() {
  date::sys_info info{};
  info.begin = date::sys_days{date::year::min() / 1 / 1};
  info.end = date::sys_days{date::year::max() / 12 / 31};
  info.abbrev = "UTC";
  return info;
}

// Whether a number in [lo, hi] is all of text.
bool numberIn(std::string_view text, unsigned lo, unsigned hi) {
  if (text.empty() || text.size() > 3) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= lo && v <= hi;
}

// The rule zone's reader takes any digits for the dates of a change (a 13th
// month, a 9th week); such a rule is no rule. Each date is Jn (1-365), n
// (0-365) or Mm.w.d (month 1-12, week 1-5, weekday 0-6), with an optional
// "/time" that the reader checks itself.
bool changeDatesInRange(std::string_view rule) {
  const size_t names = rule.rfind('>');
  const size_t comma = rule.find(',', names == std::string_view::npos ? 0 : names);
  if (comma == std::string_view::npos) return true;
  std::string_view rest = rule.substr(comma + 1);
  while (!rest.empty()) {
    const size_t end = rest.find(',');
    std::string_view date = rest.substr(0, end);
    date = date.substr(0, date.find('/'));
    bool ok = false;
    if (date.starts_with('J')) {
      ok = numberIn(date.substr(1), 1, 365);
    } else if (date.starts_with('M')) {
      const size_t dot1 = date.find('.');
      const size_t dot2 = dot1 == std::string_view::npos ? dot1 : date.find('.', dot1 + 1);
      ok = dot2 != std::string_view::npos && numberIn(date.substr(1, dot1 - 1), 1, 12) &&
           numberIn(date.substr(dot1 + 1, dot2 - dot1 - 1), 1, 5) &&
           numberIn(date.substr(dot2 + 1), 0, 6);
    } else {
      ok = numberIn(date, 0, 365);
    }
    if (!ok) return false;
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return true;
}

}  // namespace

Zone Zone::FromRule(std::string_view rule) {
  Zone z;
  if (!changeDatesInRange(rule)) return z;
  try {
    auto parsed = std::make_shared<const Posix::time_zone>(rule);
    // The rule's two offsets are the same every year. Offsets of a day or more
    // (the reader takes two digits of hours) are no real zone, and the stored
    // time texts could not say them.
    for (auto day :
         {date::sys_days{date::year{2000} / 1 / 15}, date::sys_days{date::year{2000} / 7 / 15}}) {
      const auto offset = parsed->get_info(date::sys_seconds{day}).offset;
      if (offset >= std::chrono::hours{24} || offset <= -std::chrono::hours{24}) return z;
    }
    z.rule_ = std::move(parsed);
  } catch (const std::exception&) {
    z.rule_.reset();
  }
  return z;
}

date::sys_info Zone::get_info(date::sys_seconds t) const {
  if (named_ != nullptr) return named_->get_info(t);
  if (rule_ != nullptr) return rule_->get_info(t);
  return utcInfo();
}

date::local_info Zone::get_info(date::local_seconds t) const {
  if (named_ != nullptr) return named_->get_info(t);
  if (rule_ != nullptr) return rule_->get_info(t);
  date::local_info info{};
  info.result = date::local_info::unique;
  info.first = utcInfo();
  return info;
}

date::local_seconds Zone::to_local(date::sys_seconds t) const {
  if (named_ != nullptr) return named_->to_local(t);
  if (rule_ != nullptr) return rule_->to_local(t);
  return date::local_seconds{t.time_since_epoch()};
}

date::sys_seconds Zone::to_sys(date::local_seconds t, date::choose c) const {
  if (named_ != nullptr) return named_->to_sys(t, c);
  if (rule_ != nullptr) return rule_->to_sys(t, c);
  return date::sys_seconds{t.time_since_epoch()};
}

std::string Zone::name() const {
  if (named_ != nullptr) return named_->name();
  if (rule_ != nullptr) return rule_->name();
  return "UTC";
}

const date::time_zone* FindZone(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return nullptr;
  }
  for (char c : name) {
    // Zone names are made of letters, digits and a few punctuation marks.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '/' && c != '_' && c != '-' &&
        c != '+') {
      return nullptr;
    }
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Zone ResolveLocalZone(std::string* warning) {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (const auto* zone = FindZone(name)) return zone;
    // A path to the data's own files names its zone; the system's link is the system's zone.
    constexpr std::string_view kDataDir = "/usr/share/zoneinfo/";
    const bool systemLink = name == "/etc/localtime";
    if (!systemLink && name.starts_with(kDataDir)) {
      if (const auto* zone = FindZone(name.substr(kDataDir.size()))) return zone;
    }
    if (!systemLink) {
      if (Zone rule = Zone::FromRule(name)) return rule;
      if (warning != nullptr)
        *warning = fmt::format("Warning: TZ={} is not a time zone; using UTC", tz);
      return utcZone();
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return utcZone();  // no readable system zone: UTC, as for a TZ that names none
  }
}

LocalFields LocalFieldsAt(std::chrono::system_clock::time_point t, const Zone& zone) {
  using namespace std::chrono;
  constexpr auto kMargin = days(2);
  const auto lo = system_clock::time_point::min() + kMargin;
  const auto hi = system_clock::time_point::max() - kMargin;
  const auto secs = floor<seconds>(std::clamp(t, lo, hi));
  const date::local_seconds local =
      zone != nullptr ? zone->to_local(secs) : date::local_seconds(secs.time_since_epoch());
  const auto day = date::floor<date::days>(local);
  return {local, date::year_month_day(day), date::weekday(day),
          date::hh_mm_ss<seconds>(local - day)};
}

}  // namespace base
