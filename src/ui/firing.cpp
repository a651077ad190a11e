// Firing, snooze, dismiss, the auto-dismiss and the callback script.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "player/notify.hpp"
#include "player/player.hpp"
#include "scheduler/ring_text.hpp"
#include "ui/model.hpp"

namespace ui {
namespace {

// Stored minutes are used as they are, but a negative value waits nothing and a
// huge one cannot overflow the clock arithmetic (a year is already absurd).
constexpr int64_t kMaxWaitMinutes = int64_t{365} * 24 * 60;

std::chrono::minutes settingMinutes(int64_t minutes) {
  return std::chrono::minutes(std::clamp<int64_t>(minutes, 0, kMaxWaitMinutes));
}

std::chrono::milliseconds nonNegative(std::chrono::milliseconds d) {
  return std::max(d, std::chrono::milliseconds::zero());
}

}  // namespace

std::chrono::minutes Model::snoozeDuration() const {
  return settingMinutes(settings.SnoozeMinutes);
}

std::chrono::minutes Model::autoTimeoutDuration() const {
  return settingMinutes(settings.TimeoutMinutes);
}

Cmd Model::startFiring(const db::Alarm& alarm) {
  // A firing that replaces another one simply takes over: the player's start
  // ends the old sound, and the old alarm gets no event of its own.
  endNotification();
  firingAlarm = alarm;
  firingBlink = true;
  firingStart = env.monoNow();

  const std::string& own = firingAlarm->SoundPath;
  const std::string path = (own.empty() || own == "default") ? settings.DefaultSound : own;

  player::CrescendoConfig crescendo;
  crescendo.Enabled = settings.CrescendoEnabled;
  crescendo.StartPct = settings.CrescendoStartPct;
  crescendo.EndPct = settings.CrescendoEndPct;
  crescendo.DurationS = settings.CrescendoDurationS;
  player.PlayLoopWithCrescendo(path, crescendo);

  runCallback("start", firingAlarm->Name);

  if (!env.notificationsAvailable()) return Cmd();
  notification = player::Notification::Start(player::FiringNotificationArgv(
      base::Printable(firingAlarm->Name), base::Printable(firingAlarm->Description)));
  if (!notification) return Cmd();
  const uint64_t seq = ++notificationSeq;
  return Cmd::Work([n = notification, seq] {
    return Msg(notifyActionMsg{seq, n->WaitForAction()});
  });
}

void Model::endNotification() {
  if (!notification) return;
  notification->End();
  notification.reset();
}

void Model::endForExit() {
  endNotification();
  player.Finish();
}

void Model::notifyMissed(const std::string& name, const std::string& minuteText) {
  if (!env.notificationsAvailable()) return;
  env.runDetached(player::MissedNotificationArgv(base::Printable(name), minuteText));
}

Cmd Model::preflightCmd(bool afterSave) {
  const uint64_t seq = ++preflightSeq;
  return Cmd::Work([check = env.preflight, sound = settings.DefaultSound, afterSave, seq] {
    return Msg(preflightMsg{check(sound), afterSave, seq});
  });
}

void Model::dismiss() {
  if (!firingAlarm) return;
  endNotification();
  player.Stop();
  const std::string name = firingAlarm->Name;
  runCallback("dismiss", name);
  firingAlarm.reset();
  snoozeCount = 0;
  statusMsg = fmt::format("Alarm '{}' dismissed", name);
}

Cmd Model::snooze() {
  if (!firingAlarm) return Cmd();
  endNotification();
  player.Stop();
  db::Alarm copy = *firingAlarm;
  runCallback("snooze", copy.Name);
  firingAlarm.reset();
  const auto wait = snoozeDuration();
  snoozeUntil = env.wallNow() + wait;
  snoozeName = copy.Name;
  statusMsg = fmt::format("Snoozed '{}' for {} minutes", copy.Name, settings.SnoozeMinutes);
  return snoozeCmd(copy, wait);
}

void Model::autoDismiss() {
  // Waits cannot be cancelled, so the message of a firing that was dismissed,
  // snoozed or replaced arrives too; only a firing that has lasted long enough ends.
  if (!firingAlarm) return;
  if (env.monoNow() - firingStart < autoTimeoutDuration()) return;
  endNotification();
  player.Stop();
  const std::string name = firingAlarm->Name;
  runCallback("timeout", name);
  statusMsg = fmt::format("Alarm auto-dismissed after {} minutes", settings.TimeoutMinutes);
  firingAlarm.reset();
  snoozeCount = 0;
}

void Model::reportMissed(const std::vector<scheduler::MissedAlarm>& missed) {
  if (missed.empty()) return;
  statusMsg = scheduler::MissedText(missed, env.wallNow(), zone);
  for (const auto& m : missed) runCallback("missed", m.Alarm.Name);
  for (const auto& m : missed) {
    // The due time as the status line words it ("07:30", or a day first).
    const std::string one = scheduler::MissedText({m}, env.wallNow(), zone);
    const size_t lead = ("Missed '" + m.Alarm.Name + "' at ").size();
    notifyMissed(m.Alarm.Name, one.size() > lead ? one.substr(lead) : one);
  }
}

void Model::runCallback(const std::string& event, const std::string& alarmName) {
  if (settings.CallbackScript.empty()) return;
  env.runDetached({settings.CallbackScript, event, alarmName});
}

Cmd snoozeCmd(const db::Alarm& alarm, std::chrono::milliseconds duration) {
  return Cmd::After(nonNegative(duration), [alarm](std::chrono::system_clock::time_point) {
    return Msg(snoozeFireMsg{alarm});
  });
}

Cmd autoTimeoutCmd(std::chrono::milliseconds duration) {
  return Cmd::After(nonNegative(duration),
                    [](std::chrono::system_clock::time_point) { return Msg(autoTimeoutMsg{}); });
}

}  // namespace ui
