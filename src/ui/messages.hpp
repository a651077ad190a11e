#pragma once
// The interface's message types and its command type.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/alarm.hpp"
#include "db/change.hpp"
#include "scheduler/missed.hpp"
#include "tui/cmd.hpp"

namespace ui {

// The clock timer fired at `t`.
struct tickMsg {
  std::chrono::system_clock::time_point t;
};
// Time to reload the list (client mode).
struct pollTickMsg {};
// The scheduler's queue has closed (shutdown): nothing more will come from it.
struct eventsClosedMsg {};
// Something changed through the API; sent from the API server's threads. With an
// id, the one alarm created, changed or (`deleted`) removed; without, any change:
// the list is read again.
struct AlarmsChangedMsg {
  std::optional<int64_t> id;
  bool deleted = false;
};
// The message for a change the API made: its one row, or the whole list again.
inline AlarmsChangedMsg ChangedMsgOf(const db::Change& change) {
  if (change.kind == db::Change::Kind::Reload) return {};
  return {change.id, change.kind == db::Change::Kind::Deleted};
}
// Another program wrote to the database: word from the scheduler's queue.
struct storeChangedMsg {};
// The scheduler found a due alarm.
struct alarmFiredMsg {
  db::Alarm Alarm;
};
// The scheduler found alarms lost in minutes it never checked; none of them rings.
struct alarmsMissedMsg {
  std::vector<scheduler::MissedAlarm> Missed;
};
// A snoozed alarm's wait is over.
struct snoozeFireMsg {
  db::Alarm Alarm;
};
// A firing's auto-dismiss wait is over.
struct autoTimeoutMsg {};
// The audio check is done: its first warning, if any. `seq` names the check, so
// that only the latest one speaks; `afterSave` for the check a settings save started.
struct preflightMsg {
  std::optional<std::string> warning;
  bool afterSave = false;
  uint64_t seq = 0;
};
// The desktop notification of firing `seq` has ended; `action` is "snooze",
// "dismiss" or empty.
struct notifyActionMsg {
  uint64_t seq = 0;
  std::string action;
};
// What a store call brought back (see Model::storeCall), applied on the UI thread.
struct StoreResult;
struct storeDoneMsg {
  std::shared_ptr<StoreResult> result;
};
// The API server cannot listen or serve; sent from its thread.
struct ServerErrorMsg {
  std::string text;
};

using Msg =
    std::variant<tui::KeyMsg, tui::WindowSizeMsg, tickMsg, pollTickMsg, eventsClosedMsg,
                 AlarmsChangedMsg, storeChangedMsg, alarmFiredMsg, alarmsMissedMsg, snoozeFireMsg,
                 autoTimeoutMsg, preflightMsg, notifyActionMsg, storeDoneMsg, ServerErrorMsg>;
using Cmd = tui::Cmd<Msg>;

}  // namespace ui
