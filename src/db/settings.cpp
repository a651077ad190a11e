/*
 * Turns settings into stored text and back, and reads and writes the settings table under the
 * store's lock. Loading copies the rows into a map, then walks kSettingDefs over a set of
 * defaults: ParseSetting judges each text and SetMember places what passes. Saving walks the same
 * rows through SettingText inside one transaction. The minute of the last check shares the table,
 * under a key that no row of kSettingDefs uses.
 */
#include "db/settings.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "db/store.hpp"

namespace db {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The size is tested first, so text[0] is never read from an empty text. "#00FF88" has the seven
// bytes asked for; the short form "#0F8" is refused.
bool isHexColour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < text.size(); ++i)
    if (!isHexDigit(text[i])) return false;
  return true;
}

}  // namespace

Settings DefaultSettings() {
  return Settings{};
}

base::Result<SettingValue> ParseSetting(const SettingDef& def, std::string_view text) {
  // Spaces round a number or a colour are no part of it; a text is taken as it is.
  if (def.kind == SettingKind::Integer || def.kind == SettingKind::Colour) text = base::Trim(text);
  switch (def.kind) {
    case SettingKind::Integer: {
      auto value = base::ParseInt(text);
      if (!value) return base::Fail("not a whole number");
      // Both ends belong to the range: snooze_minutes takes 1 and 60, and refuses 61 with "outside
      // 1-60".
      if (*value < def.min || *value > def.max)
        return base::Fail(fmt::format("outside {}-{}", def.min, def.max));
      return SettingValue(*value);
    }
    case SettingKind::Colour:
      if (!isHexColour(text)) return base::Fail("not a colour like #00FF88");
      return SettingValue(std::string(text));
    case SettingKind::Boolean:
      // Only numbers and colours were trimmed above, so " true" is refused, and so is "True".
      if (text == "true") return SettingValue(true);
      // An emptied field of the form saves as false, and reads back so.
      if (text == "false" || text.empty()) return SettingValue(false);
      return base::Fail("neither true nor false");
    case SettingKind::Text:
      break;
  }
  // An empty default_sound becomes "default"; a row without emptyAs keeps its empty text.
  return SettingValue(std::string(text.empty() && !def.emptyAs.empty() ? def.emptyAs : text));
}

// The visit fixes the member's type T, and get_if gives null when the value holds another type,
// which leaves the member as it was. For rows of kSettingDefs the types agree, by the
// KindsFitMembers assertion.
void SetMember(Settings& settings, const SettingDef& def, const SettingValue& value) {
  std::visit(
      [&](auto member) {
        using T = std::remove_cvref_t<decltype(settings.*member)>;
        if (const T* v = std::get_if<T>(&value)) settings.*member = *v;
      },
      def.member);
}

// Checks no range and does not apply emptyAs; both happen when ParseSetting reads the text back. A
// SnoozeMinutes of 61 would be written as "61" and give way to 5 at the next load.
std::string SettingText(const Settings& settings, const SettingDef& def) {
  return std::visit(
      base::Overloaded{
          [&](int64_t Settings::*p) { return std::to_string(settings.*p); },
          [&](std::string Settings::*p) { return settings.*p; },
          [&](bool Settings::*p) { return std::string(settings.*p ? "true" : "false"); },
      },
      def.member);
}

// A closed database, a failed call, a missing row and a value that is not text all give the
// fallback, so the caller cannot tell them apart. A stored empty text is returned as it is.
std::string Store::GetSetting(std::string_view key, std::string_view fallback) {
  std::lock_guard lock(mu_);
  if (!db_) return std::string(fallback);
  auto stmt = sql::Statement::Prepare(db_.get(), "SELECT value FROM settings WHERE key = ?");
  if (!stmt || !stmt->BindAll(key)) return std::string(fallback);
  auto row = stmt->Step();
  if (!row || !*row || stmt->ColumnType(0) != SQLITE_TEXT) return std::string(fallback);
  return stmt->ColumnText(0);
}

// A single statement that adds the row or overwrites it, so it needs no transaction of its own. On
// a damaged file opened read-only, failure() turns SQLite's refusal into the damaged error.
base::Result<void> Store::SetSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail(named(base::Error("database is closed")));
  auto stmt = sql::Statement::Prepare(db_.get(),
                                      "INSERT INTO settings (key, value) VALUES (?, ?) "
                                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return base::Fail(failure(stmt.error()));
  if (auto r = stmt->BindAll(key, value); !r) return base::Fail(failure(r.error()));
  if (auto r = stmt->Run(); !r) return base::Fail(failure(r.error()));
  return {};
}

LoadedSettings Store::LoadSettingsNoted() {
  // One read of the table; a key without a row, or without text in it, was never saved.
  std::map<std::string, std::string, std::less<>> stored;
  {
    // The lock covers only the reading; parsing and the notes work on the copy after it is
    // released.
    std::lock_guard lock(mu_);
    if (db_) {
      auto stmt = sql::Statement::Prepare(db_.get(), "SELECT key, value FROM settings");
      // When Prepare failed, the loop starts from false and never touches stmt. An error while
      // stepping ends it like the last row does, and the rows read so far still count.
      for (auto row = stmt ? stmt->Step() : base::Result<bool>(false); row && *row;
           row = stmt->Step()) {
        if (stmt->ColumnType(0) == SQLITE_TEXT && stmt->ColumnType(1) == SQLITE_TEXT)
          stored[stmt->ColumnText(0)] = stmt->ColumnText(1);
      }
    }
  }
  LoadedSettings out{DefaultSettings(), {}};
  for (const auto& def : kSettingDefs) {
    auto it = stored.find(def.key);
    if (it == stored.end()) continue;
    // A refused value leaves the member at its default, which is what the note then shows: a
    // stored "90" gives "Setting snooze_minutes is not valid (90); using 5". The row itself is not
    // rewritten. Text rows are never refused, so no password ends up in a note.
    if (auto value = ParseSetting(def, it->second)) {
      SetMember(out.values, def, *value);
    } else {
      out.notes.push_back(fmt::format("Setting {} is not valid ({}); using {}", def.key, it->second,
                                      SettingText(out.values, def)));
    }
  }
  return out;
}

Settings Store::LoadSettings() {
  return LoadSettingsNoted().values;
}

// The lock is held from BEGIN to COMMIT because the connection is shared: another thread's write
// would otherwise join this transaction and be undone with it.
base::Result<void> Store::SaveSettings(const Settings& settings) {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail(named(base::Error("database is closed")));
  // One transaction: a value refused half way leaves every stored value as it was.
  if (auto r = sql::Exec(db_.get(), "BEGIN IMMEDIATE"); !r) return base::Fail(failure(r.error()));
  // Gathers every early return, a refused COMMIT included, so that the one rollback below covers
  // them all.
  auto writeAll = [&]() -> base::Result<void> {
    for (const auto& def : kSettingDefs) {
      auto stmt = sql::Statement::Prepare(db_.get(),
                                          "INSERT INTO settings (key, value) VALUES (?, ?) "
                                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      if (!stmt) return base::Fail(failure(stmt.error()));
      // The text is a temporary, gone before Run; this works because bind passes SQLITE_TRANSIENT,
      // which makes SQLite take its own copy.
      if (auto r = stmt->BindAll(def.key, SettingText(settings, def)); !r)
        return base::Fail(failure(r.error()));
      if (auto r = stmt->Run(); !r) return base::Fail(failure(r.error()));
    }
    if (auto r = sql::Exec(db_.get(), "COMMIT"); !r) return base::Fail(failure(r.error()));
    return {};
  };
  auto written = writeAll();
  // The error is read before the rollback, which would clear the connection's message.
  if (!written) (void)sql::Exec(db_.get(), "ROLLBACK");  // fails only when nothing is open
  return written;
}

// The minute is kept as UTC text, "2026-03-29T01:30Z": readable in the sqlite3
// shell, and untouched by the settings, which read only their own keys.
constexpr std::string_view kLastCheckKey = "last_check_minute";

std::optional<TimePoint> Store::LoadLastCheck() {
  const std::string text = GetSetting(kLastCheckKey, "");
  // Exactly "YYYY-MM-DDTHH:MMZ"; anything else counts as no record.
  if (text.size() != 17 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != 'Z') {
    return std::nullopt;
  }
  // Relies on the length check above, as it indexes without one. Only digits pass, so a sign or a
  // space is refused, and four digits at most cannot overflow an int.
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // In "2026-03-29T01:30Z" the fields start at 0, 5, 8, 11 and 14.
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2);
  if (!y || !mo || !d || !h || !mi || *h > 23 || *mi > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Month and day are judged here, together with the year. Without this, 2026-02-30 would run on
  // into March and pass for a real record.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi};
}

// Rounds down, so 01:30:59 is kept as 01:30. The format must match the 17 characters LoadLastCheck
// insists on, or every record would read as none.
base::Result<void> Store::SaveLastCheck(TimePoint minute) {
  const auto m = std::chrono::floor<std::chrono::minutes>(minute);
  return SetSetting(kLastCheckKey, date::format("%Y-%m-%dT%H:%MZ", m));
}

}  // namespace db
