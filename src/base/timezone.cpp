#include "base/timezone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace base {

const date::time_zone* FindZone(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return nullptr;
  }
  for (char c : name) {
    // Zone names are made of letters, digits and a few punctuation marks.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
          c == '+')) {
      return nullptr;
    }
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* ResolveLocalZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (const auto* zone = FindZone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

LocalFields LocalFieldsAt(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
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
