/*
 * Words the refusals for oversized alarms and finds the first text over its limit through the
 * member pointers of kFieldLimits.
 */
#include "db/limits.hpp"

#include <fmt/format.h>

namespace db {

std::string FieldTooLongMessage(const FieldLimit& limit) {
  return fmt::format("{} is too long (at most {} bytes)", limit.field, limit.maxBytes);
}

std::optional<std::string> CheckFieldSizes(const Alarm& alarm) {
  for (const auto& limit : kFieldLimits) {
    // Counts bytes, not characters: a name of 200 bytes passes, 201 fails.
    if ((alarm.*limit.text).size() > limit.maxBytes) return FieldTooLongMessage(limit);
  }
  return std::nullopt;
}

std::string TooManyAlarmsMessage() {
  return fmt::format("too many alarms (at most {})", kMaxAlarms);
}

}  // namespace db
