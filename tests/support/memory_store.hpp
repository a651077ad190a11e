#pragma once
// An alarm store in memory, ordered like the real one, safe for several threads, that records
// every call and can be told to fail any operation. Like the real store, it fails an update of
// a missing alarm with Error::Code::NotFound.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/alarm.hpp"

namespace lumo_test {

class MemoryStore : public db::AlarmStore {
 public:
  enum class Op { List, Get, Create, Update, Delete, Toggle, Mark };

  base::Result<std::vector<db::Alarm>> ListAlarms() override;
  base::Result<db::Alarm> GetAlarm(int64_t id) override;
  base::Result<int64_t> CreateAlarm(const db::Alarm& alarm) override;
  base::Result<void> UpdateAlarm(const db::Alarm& alarm) override;
  base::Result<void> DeleteAlarm(int64_t id) override;
  base::Result<db::Alarm> ToggleAlarm(int64_t id) override;
  base::Result<void> MarkTriggered(int64_t id) override;

  // `op` fails with `message`: after `after` more calls that succeed, the next `times` calls
  // fail (-1: every one from then on). A later call for the same operation replaces this one.
  void Fail(Op op, std::string message = "database is locked", int times = -1, int after = 0);
  // Create, update, delete and toggle fail (or work again), as with a locked database.
  void FailWrites(bool fail);
  void Heal(Op op) { Fail(op, "", 0); }

  // Stamps CreatedAt and UpdatedAt from a clock that moves on by one second at every write
  // (from 1700000001 s), and clears the firing fields of a new alarm, as the real store does.
  void StampTimes() { stamp_ = true; }

  // Stores an alarm as if stored earlier: Add gives it the next identifier, Put keeps its own.
  int64_t Add(db::Alarm alarm);
  void Put(db::Alarm alarm);
  // Forgets every alarm and starts the identifiers at 1 again.
  void Clear();
  // As new: Clear, and every recorded call and planned failure forgotten too.
  void Reset();
  // Changes the stored alarms directly (in the order they were stored), as another program would.
  void Edit(const std::function<void(std::vector<db::Alarm>&)>& change);

  std::vector<db::Alarm> Alarms() const;  // as stored
  // "list", "get 3", "create", "update 3", "delete 3", "toggle 3", "mark 3", in call order;
  // a failed call is recorded too.
  std::vector<std::string> Calls() const;
  // Records a call that a store built on this one answers itself.
  void Note(std::string call);
  void ClearCalls();
  std::vector<int64_t> Marked() const;   // the ids of the mark calls
  std::vector<int64_t> Toggled() const;  // the ids of the toggle calls
  int Listings() const;                  // the number of list calls

 private:
  struct Failure {
    std::string message;
    int times = 0;  // -1: without end
    int after = 0;
  };
  // Records the call and answers whether (and how) it fails; called with mu_ held.
  const std::string* record(Op op, std::string call);
  db::TimePoint tick();
  std::vector<int64_t> idsOf(std::string_view verb) const;

  mutable std::mutex mu_;
  std::vector<db::Alarm> alarms_;
  std::vector<std::string> calls_;
  std::array<Failure, 7> failures_{};
  int64_t lastID_ = 0;
  bool stamp_ = false;
  int64_t ticks_ = 0;
};

}  // namespace lumo_test
