#include "db/settings.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.hpp"
#include "db/store.hpp"

namespace db {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

Settings DefaultSettings() {
  return Settings{};
}

std::string Store::GetSetting(std::string_view key, std::string_view fallback) {
  std::lock_guard lock(mu_);
  if (!db_) return std::string(fallback);
  auto stmt = sql::Statement::Prepare(db_.get(), "SELECT value FROM settings WHERE key = ?");
  if (!stmt || !stmt->BindAll(key)) return std::string(fallback);
  auto row = stmt->Step();
  if (!row || !*row || stmt->ColumnType(0) != SQLITE_TEXT) return std::string(fallback);
  return stmt->ColumnText(0);
}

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

int64_t Store::getSettingInt(std::string_view key, int64_t fallback) {
  std::string text = GetSetting(key, "");
  if (text.empty()) return fallback;
  return base::ParseLeadingInt(text).value_or(fallback);
}

Settings Store::LoadSettings() {
  Settings s = DefaultSettings();
  for (const auto& f : kSettingDefs) {
    std::visit(
        Overload{
            [&](int64_t Settings::*p) { s.*p = getSettingInt(f.key, s.*p); },
            [&](std::string Settings::*p) { s.*p = GetSetting(f.key, s.*p); },
            [&](bool Settings::*p) { s.*p = GetSetting(f.key, s.*p ? "true" : "false") == "true"; },
        },
        f.member);
  }
  return s;
}

base::Result<void> Store::SaveSettings(const Settings& settings) {
  for (const auto& f : kSettingDefs) {
    std::string text = std::visit(
        Overload{
            [&](int64_t Settings::*p) { return std::to_string(settings.*p); },
            [&](std::string Settings::*p) { return settings.*p; },
            [&](bool Settings::*p) { return std::string(settings.*p ? "true" : "false"); },
        },
        f.member);
    if (auto r = SetSetting(f.key, text); !r) return r;
  }
  return {};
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
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2);
  if (!y || !mo || !d || !h || !mi || *h > 23 || *mi > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi};
}

base::Result<void> Store::SaveLastCheck(TimePoint minute) {
  const auto m = std::chrono::floor<std::chrono::minutes>(minute);
  return SetSetting(kLastCheckKey, date::format("%Y-%m-%dT%H:%MZ", m));
}

}  // namespace db
