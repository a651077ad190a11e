#pragma once
// The user settings: their defaults, and one table row per setting with its
// storage key, kind and valid range.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace db {

struct Settings {
  int64_t SnoozeMinutes = 5;
  int64_t TimeoutMinutes = 5;
  std::string DefaultSound = "default";
  int64_t BlinkOnMs = 1000;
  int64_t BlinkOffMs = 500;
  std::string ColorClock = "#00FF88";
  std::string ColorAlarm = "#FF4444";
  bool ShowSeconds = true;
  std::string ServerURL;
  std::string ServerPassword;
  std::string APIPassword;
  int64_t PollSeconds = 5;
  bool CrescendoEnabled = false;
  int64_t CrescendoStartPct = 20;
  int64_t CrescendoEndPct = 100;
  int64_t CrescendoDurationS = 60;
  std::string CallbackScript;

  bool operator==(const Settings&) const = default;
};

Settings DefaultSettings();

enum class SettingKind {
  Integer,  // a decimal integer within [min, max]
  Colour,   // "#RRGGBB"
  Boolean,  // "true" or "false"
  Text,     // anything
};

// One row per setting. Loading and saving walk the table, and so do the
// settings form's checks, in this order.
struct SettingDef {
  std::string_view key;  // in the settings table
  SettingKind kind = SettingKind::Text;
  std::variant<int64_t Settings::*, std::string Settings::*, bool Settings::*> member;
  int64_t min = 0;  // the valid range of an Integer
  int64_t max = 0;
  std::string_view emptyAs = "";  // saved in place of an empty Text
};

// clang-format off
inline constexpr SettingDef kSettingDefs[] = {
    {.key = "snooze_minutes", .kind = SettingKind::Integer, .member = &Settings::SnoozeMinutes,
     .min = 1, .max = 60},
    {.key = "timeout_minutes", .kind = SettingKind::Integer, .member = &Settings::TimeoutMinutes,
     .min = 1, .max = 60},
    {.key = "default_sound", .kind = SettingKind::Text, .member = &Settings::DefaultSound,
     .emptyAs = "default"},
    {.key = "blink_on_ms", .kind = SettingKind::Integer, .member = &Settings::BlinkOnMs,
     .min = 100, .max = 5000},
    {.key = "blink_off_ms", .kind = SettingKind::Integer, .member = &Settings::BlinkOffMs,
     .min = 100, .max = 5000},
    {.key = "color_clock", .kind = SettingKind::Colour, .member = &Settings::ColorClock},
    {.key = "color_alarm", .kind = SettingKind::Colour, .member = &Settings::ColorAlarm},
    {.key = "show_seconds", .kind = SettingKind::Boolean, .member = &Settings::ShowSeconds},
    {.key = "server_url", .kind = SettingKind::Text, .member = &Settings::ServerURL},
    {.key = "server_password", .kind = SettingKind::Text, .member = &Settings::ServerPassword},
    {.key = "api_password", .kind = SettingKind::Text, .member = &Settings::APIPassword},
    {.key = "poll_seconds", .kind = SettingKind::Integer, .member = &Settings::PollSeconds,
     .min = 1, .max = 60},
    {.key = "crescendo_enabled", .kind = SettingKind::Boolean,
     .member = &Settings::CrescendoEnabled},
    {.key = "crescendo_start_pct", .kind = SettingKind::Integer,
     .member = &Settings::CrescendoStartPct, .min = 0, .max = 100},
    {.key = "crescendo_end_pct", .kind = SettingKind::Integer, .member = &Settings::CrescendoEndPct,
     .min = 0, .max = 150},
    {.key = "crescendo_duration_s", .kind = SettingKind::Integer,
     .member = &Settings::CrescendoDurationS, .min = 1, .max = 300},
    {.key = "callback_script", .kind = SettingKind::Text, .member = &Settings::CallbackScript},
};
// clang-format on

inline constexpr std::size_t kSettingCount = std::size(kSettingDefs);

// A row whose kind reads into a member of another type would store nonsense.
constexpr bool KindsFitMembers() {
  for (const auto& def : kSettingDefs) {
    const bool fits = std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<Settings>().*member)>;
          switch (def.kind) {
            case SettingKind::Integer:
              return std::is_same_v<T, int64_t>;
            case SettingKind::Boolean:
              return std::is_same_v<T, bool>;
            case SettingKind::Colour:
            case SettingKind::Text:
              return std::is_same_v<T, std::string>;
          }
          return false;
        },
        def.member);
    if (!fits) return false;
  }
  return true;
}
static_assert(KindsFitMembers(), "each row of kSettingDefs must name a member of its kind's type");

// A setting's value, as its member holds it.
using SettingValue = std::variant<int64_t, std::string, bool>;

// The value `text` gives this setting, checked against the row's kind and range: a
// number or colour may have spaces round it, a Boolean is exactly "true" or "false",
// a Text is taken as it is (empty: the row's emptyAs). The form and loading both read
// through here, so a stored value passes exactly the checks a typed one does.
base::Result<SettingValue> ParseSetting(const SettingDef& def, std::string_view text);
// Puts a value ParseSetting gave for this row into its member.
void SetMember(Settings& settings, const SettingDef& def, const SettingValue& value);
// The member's value as it is stored and shown: "5", "true", "#00FF88".
std::string SettingText(const Settings& settings, const SettingDef& def);

// Loaded settings, and one line for each stored value that was not valid and
// gave way to its default: "Setting KEY is not valid (VALUE); using DEFAULT".
struct LoadedSettings {
  Settings values;
  std::vector<std::string> notes;
};

// Where the settings are kept: the local database (the interface's tests substitute a fake).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Never fails: whatever cannot be read, or is not valid, takes its default.
  virtual Settings LoadSettings() = 0;
  // As LoadSettings, with a note for each stored value that gave way to its default.
  virtual LoadedSettings LoadSettingsNoted() { return {LoadSettings(), {}}; }
  // Writes every value, or none when one of them cannot be written.
  virtual base::Result<void> SaveSettings(const Settings& settings) = 0;
};

}  // namespace db
