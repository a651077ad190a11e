#pragma once
// How large an alarm may be, and how many there may be. The API and the alarm
// form refuse the same things with the same words, so the numbers and the
// messages live here once.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/alarm.hpp"

namespace db {

struct FieldLimit {
  std::string_view field;  // the name the API uses for it
  std::string Alarm::*text;
  size_t maxBytes;
};

// In the order the fields are checked (and shown in the form).
inline const std::array<FieldLimit, 5> kFieldLimits{{
    {"name", &Alarm::Name, 200},
    {"description", &Alarm::Description, 1000},
    {"time", &Alarm::Time, 64},
    {"trigger", &Alarm::Trigger, 200},
    {"sound_path", &Alarm::SoundPath, 4096},
}};

inline constexpr size_t kMaxAlarms = 10000;

// "FIELD is too long (at most N bytes)".
std::string FieldTooLongMessage(const FieldLimit& limit);

// The message for the first text of `alarm` over its limit, in the order of
// kFieldLimits; nothing when every text fits.
std::optional<std::string> CheckFieldSizes(const Alarm& alarm);

// "too many alarms (at most 10000)".
std::string TooManyAlarmsMessage();

}  // namespace db
