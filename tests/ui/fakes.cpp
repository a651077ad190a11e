#include "fakes.hpp"

#include <algorithm>

namespace uitest {

// Removes only colour and style sequences, such as "\x1b[1;31m"; other escapes are copied through,
// so tests still see them.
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

// A trailing newline gives a last empty row, and an empty string gives one row.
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

// The queue must not be empty.
ui::Msg HeldStoreCalls::RunOne() {
  auto task = std::move(calls_.front());
  calls_.pop_front();
  return task.run();
}

// Work queued by deliver itself is run too, before this returns.
void HeldStoreCalls::RunAll(const std::function<void(const ui::Msg&)>& deliver) {
  while (!calls_.empty()) deliver(RunOne());
}

base::Result<db::AlarmListing> FakeAlarmStore::ListAlarmsReport() {
  if (onCall) onCall("list");
  auto list = ListAlarms();
  if (!list) return base::Fail(list.error());
  return db::AlarmListing{std::move(*list), skipped};
}

base::Result<db::Alarm> FakeAlarmStore::ToggleAlarm(int64_t id) {
  if (onCall) onCall("toggle");
  return MemoryStore::ToggleAlarm(id);
}

// A refused save changes neither the count nor the stored settings.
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
