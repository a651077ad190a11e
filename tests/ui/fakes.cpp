#include "fakes.hpp"

#include <algorithm>

namespace uitest {

std::string stripSgr(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "\x1b[") == 0) {
      std::size_t end = s.find_first_not_of("0123456789;", i + 2);
      if (end != std::string::npos && s[end] == 'm') {
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

ui::Msg HeldStoreCalls::RunOne() {
  auto call = std::move(calls_.front());
  calls_.pop_front();
  return call();
}

void HeldStoreCalls::RunAll(const std::function<void(const ui::Msg&)>& deliver) {
  while (!calls_.empty()) deliver(RunOne());
}

base::Result<std::vector<db::Alarm>> FakeAlarmStore::ListAlarms() {
  calls.push_back("list");
  if (failList) return base::Fail("list failed");
  std::vector<db::Alarm> out = alarms;
  std::stable_sort(out.begin(), out.end(), [](const db::Alarm& a, const db::Alarm& b) {
    return a.Time != b.Time ? a.Time < b.Time : a.Name < b.Name;
  });
  return out;
}

base::Result<db::AlarmListing> FakeAlarmStore::ListAlarmsReport() {
  auto list = ListAlarms();
  if (!list) return std::unexpected(list.error());
  return db::AlarmListing{std::move(*list), skipped};
}

std::optional<db::StoreVersion> FakeAlarmStore::Version() {
  calls.push_back("version");
  if (!otherChanges) return std::nullopt;
  return db::StoreVersion{static_cast<int64_t>(calls.size()), *otherChanges};
}

base::Result<db::Alarm> FakeAlarmStore::GetAlarm(int64_t id) {
  for (const auto& a : alarms)
    if (a.ID == id) return a;
  return base::Fail("no rows in result set");
}

base::Result<int64_t> FakeAlarmStore::CreateAlarm(const db::Alarm& alarm) {
  calls.push_back("create");
  if (failWrites) return base::Fail("database is locked");
  return Add(alarm);
}

base::Result<void> FakeAlarmStore::UpdateAlarm(const db::Alarm& alarm) {
  calls.push_back("update " + std::to_string(alarm.ID));
  if (failWrites) return base::Fail("database is locked");
  for (auto& a : alarms) {
    if (a.ID != alarm.ID) continue;
    a.Name = alarm.Name;
    a.Description = alarm.Description;
    a.Time = alarm.Time;
    a.Trigger = alarm.Trigger;
    a.SoundPath = alarm.SoundPath;
    a.Enabled = alarm.Enabled;
    return {};
  }
  return base::Fail(base::Error("alarm " + std::to_string(alarm.ID) + ": no such alarm",
                                base::Error::Code::NotFound));
}

base::Result<void> FakeAlarmStore::DeleteAlarm(int64_t id) {
  calls.push_back("delete " + std::to_string(id));
  if (failWrites) return base::Fail("database is locked");
  std::erase_if(alarms, [&](const db::Alarm& a) { return a.ID == id; });
  return {};
}

base::Result<void> FakeAlarmStore::ToggleAlarm(int64_t id) {
  calls.push_back("toggle " + std::to_string(id));
  if (failWrites) return base::Fail("database is locked");
  for (auto& a : alarms)
    if (a.ID == id) a.Enabled = !a.Enabled;
  return {};
}

base::Result<void> FakeAlarmStore::MarkTriggered(int64_t) {
  return {};
}

int64_t FakeAlarmStore::Add(db::Alarm alarm) {
  alarm.ID = nextID++;
  alarms.push_back(alarm);
  return alarm.ID;
}

base::Result<void> FakeSettingsStore::SaveSettings(const db::Settings& s) {
  if (failSave) return base::Fail("attempt to write a readonly database");
  ++saves;
  stored = s;
  return {};
}

void FakePlayer::PlayLoopWithCrescendo(const std::string& soundPath,
                                       const player::CrescendoConfig& config) {
  calls.push_back("play " + soundPath);
  lastConfig = config;
}

void FakePlayer::Stop() {
  calls.push_back("stop");
}

}  // namespace uitest
