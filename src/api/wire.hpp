#pragma once
// The JSON forms of the alarm API, shared by the server and the remote client:
// the request and response objects, the UTC time text and the error body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/alarm.hpp"

namespace api {

// Nested arrays and objects deeper than this are refused before anything is built.
inline constexpr int kMaxJSONDepth = 512;

// The body of create and update requests. A missing text reads as empty; an
// absent or null `enabled` stays unset.
struct alarmRequest {
  std::string name;
  std::string description;
  std::string time;
  std::string trigger;
  std::string sound_path;
  std::optional<bool> enabled;

  bool operator==(const alarmRequest&) const = default;
};

// One alarm as every answer shows it.
struct alarmResponse {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::string time;
  std::string trigger;
  std::string sound_path;
  bool enabled = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_triggered;
  int64_t snooze_count = 0;
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; fractions of a second are dropped.
std::string FormatTimeText(db::TimePoint t);

// Reads the time text back (also with a fraction or a numeric offset);
// nullopt when the text has another form.
std::optional<db::TimePoint> ParseTimeText(std::string_view s);

// The zero time of a record whose time text did not read, written as
// "0001-01-01T00:00:00Z". That day lies before the earliest instant a time
// point can hold, so the earliest instant stands for it.
db::TimePoint ZeroTime();

alarmResponse toResponse(const db::Alarm& alarm);

// The request a client sends for an alarm: its five texts as they are, and
// `enabled` always present.
alarmRequest RequestFromAlarm(const db::Alarm& alarm);

// Compact JSON with <, > and & escaped as \u003c, \u003e, \u0026 and invalid
// UTF-8 replaced by U+FFFD; no trailing newline.
void AppendJSONString(std::string& out, std::string_view s);
void AppendJSON(std::string& out, const alarmResponse& alarm);
void AppendJSON(std::string& out, const alarmRequest& request);
std::string EncodeAlarm(const alarmResponse& alarm);
std::string EncodeAlarmList(const std::vector<db::Alarm>& alarms);
std::string EncodeError(std::string_view message);
std::string EncodeRequest(const alarmRequest& request);

// Reads the first JSON value of `body` as an alarmRequest; whatever follows
// that value is ignored. Keys match exactly or else without regard to case,
// unknown keys are skipped, a top-level null is an empty request. A value of
// the wrong type, malformed JSON or an empty body fails.
base::Result<alarmRequest> DecodeAlarmRequest(std::string_view body);

// A decimal integer with an optional sign, in the signed 64-bit range.
std::optional<int64_t> ParseID(std::string_view s);

// Decoding of answers on the client side.
base::Result<db::Alarm> DecodeAlarm(std::string_view body);
base::Result<std::vector<db::Alarm>> DecodeAlarmList(std::string_view body);
// The `error` text of an error body; nullopt when the body is not one.
std::optional<std::string> DecodeErrorText(std::string_view body);

}  // namespace api
