#pragma once
// An in-memory AlarmStore that records the scheduler's calls.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "db/alarm.hpp"
#include "db/last_check.hpp"

namespace scheduler_test {

class FakeStore : public db::AlarmStore {
 public:
  void Add(db::Alarm a) {
    std::lock_guard lock(mu_);
    alarms_.push_back(std::move(a));
  }
  // The next n listings fail.
  void FailListings(int n) { failListings_ = n; }

  std::vector<db::Alarm> Alarms() const {
    std::lock_guard lock(mu_);
    return alarms_;
  }
  std::vector<int64_t> Marked() const {
    std::lock_guard lock(mu_);
    return marked_;
  }
  std::vector<int64_t> Toggled() const {
    std::lock_guard lock(mu_);
    return toggled_;
  }
  int Listings() const { return listings_; }

  base::Result<std::vector<db::Alarm>> ListAlarms() override {
    ++listings_;
    if (failListings_ > 0) {
      --failListings_;
      return base::Fail("connection refused");
    }
    std::lock_guard lock(mu_);
    return alarms_;
  }
  base::Result<db::Alarm> GetAlarm(int64_t id) override {
    std::lock_guard lock(mu_);
    for (const auto& a : alarms_) {
      if (a.ID == id) return a;
    }
    return base::Fail("no such alarm");
  }
  base::Result<int64_t> CreateAlarm(const db::Alarm& a) override {
    std::lock_guard lock(mu_);
    alarms_.push_back(a);
    alarms_.back().ID = static_cast<int64_t>(alarms_.size());
    return alarms_.back().ID;
  }
  base::Result<void> UpdateAlarm(const db::Alarm&) override { return {}; }
  base::Result<void> DeleteAlarm(int64_t) override { return {}; }
  base::Result<void> ToggleAlarm(int64_t id) override {
    std::lock_guard lock(mu_);
    toggled_.push_back(id);
    for (auto& a : alarms_) {
      if (a.ID == id) a.Enabled = !a.Enabled;
    }
    return {};
  }
  base::Result<void> MarkTriggered(int64_t id) override {
    std::lock_guard lock(mu_);
    marked_.push_back(id);
    if (failMarks_) return base::Fail("database is locked");
    return {};
  }
  void FailMarks(bool f) { failMarks_ = f; }

 private:
  mutable std::mutex mu_;
  std::vector<db::Alarm> alarms_;
  std::vector<int64_t> marked_;
  std::vector<int64_t> toggled_;
  std::atomic<int> failListings_{0};
  std::atomic<int> listings_{0};
  std::atomic<bool> failMarks_{false};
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

inline db::Alarm MakeAlarm(int64_t id, std::string time, std::string trigger, bool enabled = true) {
  db::Alarm a;
  a.ID = id;
  a.Name = "alarm " + std::to_string(id);
  a.Time = std::move(time);
  a.Trigger = std::move(trigger);
  a.SoundPath = "default";
  a.Enabled = enabled;
  return a;
}

}  // namespace scheduler_test
