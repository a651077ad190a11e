#pragma once
// The scheduler tests' store and last-check record in memory, and their alarms.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "db/alarm.hpp"
#include "db/last_check.hpp"
#include "support/alarms.hpp"
#include "support/memory_store.hpp"

namespace scheduler_test {

// The shared in-memory store, in the words of the scheduler's tests.
class FakeStore : public lumo_test::MemoryStore {
 public:
  // Stores the alarm under its own identifier.
  void Add(db::Alarm a) { Put(std::move(a)); }
  // The next n listings fail.
  void FailListings(int n) { Fail(Op::List, "connection refused", n); }
  void FailMarks(bool fail) {
    if (fail) {
      Fail(Op::Mark);
    } else {
      Heal(Op::Mark);
    }
  }
  // What Version() answers; by default the store cannot tell, and is listed at every check.
  void SetVersion(std::optional<db::StoreVersion> v) {
    std::lock_guard lock(versionMu_);
    version_ = v;
  }
  std::optional<db::StoreVersion> Version() override {
    std::lock_guard lock(versionMu_);
    return version_;
  }

 private:
  std::mutex versionMu_;
  std::optional<db::StoreVersion> version_;
};

// A last-check record in memory, with a switch to make its writes fail.
class FakeRecord : public db::LastCheckRecord {
 public:
  explicit FakeRecord(std::optional<db::TimePoint> stored = std::nullopt) : stored_(stored) {}
  std::optional<db::TimePoint> LoadLastCheck() override {
    std::lock_guard lock(mu_);
    ++loads_;
    return stored_;
  }
  base::Result<void> SaveLastCheck(db::TimePoint minute) override {
    std::lock_guard lock(mu_);
    writes_.push_back(minute);
    if (failWrites_) return base::Fail("disk I/O error");
    stored_ = minute;
    return {};
  }
  void FailWrites(bool f) {
    std::lock_guard lock(mu_);
    failWrites_ = f;
  }
  std::vector<db::TimePoint> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<db::TimePoint> stored_;
  std::vector<db::TimePoint> writes_;
  bool failWrites_ = false;
  int loads_ = 0;
};

// An alarm with its identifier, named after it.
inline db::Alarm MakeAlarm(int64_t id, std::string time, std::string trigger, bool enabled = true) {
  db::Alarm a =
      lumo_test::MakeAlarm("alarm " + std::to_string(id), std::move(time), std::move(trigger));
  a.ID = id;
  a.Enabled = enabled;
  return a;
}

}  // namespace scheduler_test
