#pragma once
// Where the scheduler keeps the minute of its last successful check, so that
// alarms that fell due while the program was not running can be found at the
// next start. Kept beside the settings, but not a setting.

#include <chrono>
#include <optional>

#include "base/error.hpp"

namespace db {

class LastCheckRecord {
 public:
  virtual ~LastCheckRecord() = default;
  // The recorded minute; nullopt when there is none or it cannot be read.
  virtual std::optional<std::chrono::system_clock::time_point> LoadLastCheck() = 0;
  // Records the start of a minute (whole minutes only are kept).
  virtual base::Result<void> SaveLastCheck(std::chrono::system_clock::time_point minute) = 0;
};

}  // namespace db
