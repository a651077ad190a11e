#include "db/settings.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "db/store.hpp"

namespace db {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Leading blanks, an optional sign, digits; whatever follows is ignored.
std::optional<int64_t> readLeadingInt(std::string_view text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  text.remove_prefix(i);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  size_t digitsAt = !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() <= digitsAt || text[digitsAt] < '0' || text[digitsAt] > '9') {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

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
  return readLeadingInt(text).value_or(fallback);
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
