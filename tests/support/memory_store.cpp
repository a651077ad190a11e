/*
 * Keeps alarms in a vector and stands in for a database, with shared state guarded by mu_. Each
 * store operation takes the lock, then passes through record, which logs the call as text and may
 * order it to fail before any alarm is touched. Fail sets up those failures in advance. The log is
 * also the data source for Marked, Toggled and Listings, so the wording of its entries matters.
 */
#include "support/memory_store.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace lumo_test {

// The caller must hold mu_, and must use the returned pointer before releasing it, as it points
// into failures_. The call is logged even when it is told to fail. A negative times never runs
// down, so it fails until replaced. With times 2 and after 1, the first call passes, the next two
// fail and the fourth passes.
const std::string* MemoryStore::record(Op op, std::string call) {
  calls_.push_back(std::move(call));
  Failure& f = failures_[static_cast<std::size_t>(op)];
  if (f.times == 0) return nullptr;
  if (f.after > 0) {
    --f.after;
    return nullptr;
  }
  if (f.times > 0) --f.times;
  return &f.message;
}

// A counter replaces the real clock, so stamps are repeatable and strictly increasing: the first
// is 1,700,000,001 seconds past the default TimePoint.
db::TimePoint MemoryStore::tick() {
  return db::TimePoint{} + std::chrono::seconds(1'700'000'000 + ++ticks_);
}

base::Result<std::vector<db::Alarm>> MemoryStore::ListAlarms() {
  std::lock_guard lock(mu_);
  if (const auto* e = record(Op::List, "list")) return base::Fail(*e);
  // Sorting a copy leaves the stored order alone; alarms with equal time and name keep that order.
  std::vector<db::Alarm> out = alarms_;
  std::stable_sort(out.begin(), out.end(), [](const db::Alarm& a, const db::Alarm& b) {
    return std::tie(a.Time, a.Name) < std::tie(b.Time, b.Name);
  });
  return out;
}

base::Result<db::Alarm> MemoryStore::GetAlarm(int64_t id) {
  std::lock_guard lock(mu_);
  if (const auto* e = record(Op::Get, "get " + std::to_string(id))) return base::Fail(*e);
  for (const auto& a : alarms_) {
    if (a.ID == id) return a;
  }
  return base::Fail(base::Error("no such alarm", base::Error::Code::NotFound));
}

base::Result<int64_t> MemoryStore::CreateAlarm(const db::Alarm& alarm) {
  std::lock_guard lock(mu_);
  if (const auto* e = record(Op::Create, "create")) return base::Fail(*e);
  db::Alarm stored = alarm;
  // The caller's ID is ignored.
  stored.ID = ++lastID_;
  if (stamp_) {
    stored.CreatedAt = stored.UpdatedAt = tick();
    stored.LastTriggered.reset();
    stored.SnoozeCount = 0;
  }
  alarms_.push_back(stored);
  return stored.ID;
}

base::Result<void> MemoryStore::UpdateAlarm(const db::Alarm& alarm) {
  std::lock_guard lock(mu_);
  if (const auto* e = record(Op::Update, "update " + std::to_string(alarm.ID))) {
    return base::Fail(*e);
  }
  for (auto& a : alarms_) {
    if (a.ID != alarm.ID) continue;
    // Only these six fields are taken from the caller; the creation time, last trigger and snooze
    // count stay as stored.
    a.Name = alarm.Name;
    a.Description = alarm.Description;
    a.Time = alarm.Time;
    a.Trigger = alarm.Trigger;
    a.SoundPath = alarm.SoundPath;
    a.Enabled = alarm.Enabled;
    if (stamp_) a.UpdatedAt = tick();
    return {};
  }
  return base::Fail(base::Error("alarm " + std::to_string(alarm.ID) + ": no such alarm",
                                base::Error::Code::NotFound));
}

base::Result<void> MemoryStore::DeleteAlarm(int64_t id) {
  std::lock_guard lock(mu_);
  if (const auto* e = record(Op::Delete, "delete " + std::to_string(id))) return base::Fail(*e);
  // An unknown id still counts as success, unlike in UpdateAlarm and ToggleAlarm.
  std::erase_if(alarms_, [&](const db::Alarm& a) { return a.ID == id; });
  return {};
}

base::Result<db::Alarm> MemoryStore::ToggleAlarm(int64_t id) {
  std::lock_guard lock(mu_);
  if (const auto* e = record(Op::Toggle, "toggle " + std::to_string(id))) return base::Fail(*e);
  for (auto& a : alarms_) {
    if (a.ID != id) continue;
    a.Enabled = !a.Enabled;
    if (stamp_) a.UpdatedAt = tick();
    return a;
  }
  return base::Fail(base::Error("no such alarm", base::Error::Code::NotFound));
}

// No alarm changes and the id is not looked up; the log entry is the sole effect, read back
// through Marked.
base::Result<void> MemoryStore::MarkTriggered(int64_t id) {
  std::lock_guard lock(mu_);
  if (const auto* e = record(Op::Mark, "mark " + std::to_string(id))) return base::Fail(*e);
  return {};
}

void MemoryStore::Fail(Op op, std::string message, int times, int after) {
  std::lock_guard lock(mu_);
  failures_[static_cast<std::size_t>(op)] = {std::move(message), times, after};
}

void MemoryStore::FailWrites(bool fail) {
  // Reads and MarkTriggered keep their own settings. The lock is left to Fail, which takes it for
  // each operation.
  for (Op op : {Op::Create, Op::Update, Op::Delete, Op::Toggle}) {
    if (fail) {
      Fail(op);
    } else {
      Heal(op);
    }
  }
}

// Bypasses record, so it is neither logged nor made to fail.
int64_t MemoryStore::Add(db::Alarm alarm) {
  std::lock_guard lock(mu_);
  alarm.ID = ++lastID_;
  alarms_.push_back(std::move(alarm));
  return alarms_.back().ID;
}

void MemoryStore::Put(db::Alarm alarm) {
  std::lock_guard lock(mu_);
  // Keeps later IDs unique: after putting ID 7 when lastID_ is 3, the next new alarm gets 8.
  lastID_ = std::max(lastID_, alarm.ID);
  std::erase_if(alarms_, [&](const db::Alarm& a) { return a.ID == alarm.ID; });
  alarms_.push_back(std::move(alarm));
}

// Numbering restarts at 1, but the log, planned failures and stamping stay, unlike in Reset.
void MemoryStore::Clear() {
  std::lock_guard lock(mu_);
  alarms_.clear();
  lastID_ = 0;
}

void MemoryStore::Reset() {
  std::lock_guard lock(mu_);
  alarms_.clear();
  lastID_ = 0;
  calls_.clear();
  failures_ = {};
  stamp_ = false;
  ticks_ = 0;
}

void MemoryStore::Edit(const std::function<void(std::vector<db::Alarm>&)>& change) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so the callback must not call the store's own locking methods.
  change(alarms_);
}

std::vector<db::Alarm> MemoryStore::Alarms() const {
  std::lock_guard lock(mu_);
  return alarms_;
}

std::vector<std::string> MemoryStore::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void MemoryStore::Note(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void MemoryStore::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::vector<int64_t> MemoryStore::idsOf(std::string_view verb) const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const auto& c : calls_) {
    // The space check makes the verb match as a whole word, and the size test keeps the index in
    // range. "mark 12" yields 12. Text added by Note in this form needs a number after the space,
    // or std::stoll throws.
    if (c.size() > verb.size() && c.starts_with(verb) && c[verb.size()] == ' ') {
      out.push_back(std::stoll(c.substr(verb.size() + 1)));
    }
  }
  return out;
}

std::vector<int64_t> MemoryStore::Marked() const {
  return idsOf("mark");
}

std::vector<int64_t> MemoryStore::Toggled() const {
  return idsOf("toggle");
}

int MemoryStore::Listings() const {
  std::lock_guard lock(mu_);
  // Failed listings count too, since they are logged first.
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), "list"));
}

}  // namespace lumo_test
