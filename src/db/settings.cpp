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
  if (!db_) return base::Fail("database is closed");
  auto stmt = sql::Statement::Prepare(db_.get(),
                                      "INSERT INTO settings (key, value) VALUES (?, ?) "
                                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return base::Fail(stmt.error());
  if (auto r = stmt->BindAll(key, value); !r) return r;
  return stmt->Run();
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

}  // namespace db
