#pragma once
// The one way tests make an alarm: enabled, with the default sound, and the fields given.

#include <cstdint>
#include <string>

#include "db/alarm.hpp"

namespace lumo_test {

inline db::Alarm MakeAlarm(std::string name, std::string time, std::string trigger = "once",
                           std::string sound = "default") {
  db::Alarm a;
  a.Name = std::move(name);
  a.Time = std::move(time);
  a.Trigger = std::move(trigger);
  a.SoundPath = std::move(sound);
  a.Enabled = true;
  return a;
}

}  // namespace lumo_test
