#pragma once
// The alarm record and the interface through which every part of the program
// reaches the stored alarms (the local SQLite store, or a remote host's API).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace db {

using TimePoint = std::chrono::system_clock::time_point;

struct Alarm {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Time;       // "HH:MM"
  std::string Trigger;    // "once" or a five-field cron expression
  std::string SoundPath;  // "default" or a path
  bool Enabled = false;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> LastTriggered;
  int64_t SnoozeCount = 0;

  bool operator==(const Alarm&) const = default;
};

// A listing that passed over rows it could not read.
struct AlarmListing {
  std::vector<Alarm> alarms;
  std::vector<int64_t> skipped;  // identifiers of the unreadable rows, in list order
};

// Where a store's contents stand: equal versions mean nothing was written in
// between, by this process or another.
struct StoreVersion {
  int64_t ownChanges = 0;
  int64_t otherChanges = 0;
  bool operator==(const StoreVersion&) const = default;
};

// What a create held to the number of alarms did.
struct LimitedCreate {
  bool refused = false;  // the limit was reached, and nothing was stored
  int64_t id = 0;
  // The alarm as stored, when the store read it back in the create's own
  // transaction; otherwise the caller reads it.
  std::optional<Alarm> alarm;
};

// Every implementation is safe for concurrent use from several threads.
class AlarmStore {
 public:
  virtual ~AlarmStore() = default;
  // Every readable alarm, ordered by Time and then Name (byte order). One row
  // that cannot be read is passed over rather than hiding all the others; the
  // listing fails only when the alarms cannot be read at all.
  virtual base::Result<std::vector<Alarm>> ListAlarms() = 0;
  virtual base::Result<Alarm> GetAlarm(int64_t id) = 0;
  // Stores the six user fields; returns the new identifier.
  virtual base::Result<int64_t> CreateAlarm(const Alarm& alarm) = 0;
  // CreateAlarm unless there are `limit` alarms already: then nothing is
  // stored. Creates that overlap never take the count past the limit. This one
  // counts and creates one create at a time; a store that can do both in one
  // transaction does, and lets creates overlap.
  virtual base::Result<LimitedCreate> CreateAlarmWithin(const Alarm& alarm, size_t limit) {
    static std::mutex one;
    std::lock_guard lock(one);
    auto count = CountAlarms();
    if (!count) return base::Fail(count.error());
    if (*count >= limit) return LimitedCreate{.refused = true};
    auto id = CreateAlarm(alarm);
    if (!id) return base::Fail(id.error());
    return LimitedCreate{.id = *id};
  }
  // Fails with Error::Code::NotFound when no alarm has the record's ID.
  virtual base::Result<void> UpdateAlarm(const Alarm& alarm) = 0;
  virtual base::Result<void> DeleteAlarm(int64_t id) = 0;
  // Switches the alarm on or off and returns it as it now stands; NotFound when it is gone.
  virtual base::Result<Alarm> ToggleAlarm(int64_t id) = 0;
  virtual base::Result<void> MarkTriggered(int64_t id) = 0;
  // How many alarms there are. A store that can count without listing says so.
  virtual base::Result<size_t> CountAlarms() {
    auto all = ListAlarms();
    if (!all) return base::Fail(all.error());
    return all->size();
  }
  // The current version, for callers that keep what they read; nothing when
  // the store cannot tell, and then nothing read may be kept.
  virtual std::optional<StoreVersion> Version() { return std::nullopt; }
  // Version when it can be told at once, without waiting for a lock or the
  // database; nothing otherwise (then ask Version, off any thread that must not wait).
  virtual std::optional<StoreVersion> QuickVersion() { return std::nullopt; }

  // ListAlarms together with the rows it passed over. Stores that cannot tell
  // skip nothing.
  virtual base::Result<AlarmListing> ListAlarmsReport() {
    auto list = ListAlarms();
    if (!list) return base::Fail(list.error());
    return AlarmListing{std::move(*list), {}};
  }
  // ListAlarmsReport that never waits for another process's lock: it fails at once
  // with Error::Code::Busy instead, so that a caller with an older listing can use it.
  virtual base::Result<AlarmListing> TryListAlarmsReport() { return ListAlarmsReport(); }
};

}  // namespace db
