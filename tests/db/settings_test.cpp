#include "db/settings.hpp"

#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/store.hpp"

namespace {

using db::Settings;
using dbtest::Raw;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = db::Store::OpenPath(file_, date::locate_zone("UTC"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    raw_ = std::make_unique<Raw>(file_);
  }

  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw_->get(), "SELECT key, value FROM settings", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    return out;
  }

  dbtest::TempDir dir_;
  std::filesystem::path file_ = dir_ / "lumo.db";
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<Raw> raw_;
};

TEST_F(SettingsTest, EmptyDatabaseLoadsTheDefaults) {
  const Settings d = db::DefaultSettings();
  EXPECT_EQ(d.SnoozeMinutes, 5);
  EXPECT_EQ(d.DefaultSound, "default");
  EXPECT_EQ(d.ColorClock, "#00FF88");
  EXPECT_EQ(d.ColorAlarm, "#FF4444");
  EXPECT_TRUE(d.ShowSeconds);
  EXPECT_FALSE(d.CrescendoEnabled);
  EXPECT_EQ(d.CrescendoDurationS, 60);
  EXPECT_EQ(store_->LoadSettings(), d);
}

TEST_F(SettingsTest, StoredTextsLoadByTheReadingRules) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string key;
    std::optional<std::string> stored;  // nullopt: a NULL value
    std::function<void(Settings&)> expect;
  };
  const Case cases[] = {
      {"server_url", "", [](Settings& s) { s.ServerURL = ""; }},
      {"server_url", " ", [](Settings& s) { s.ServerURL = " "; }},
      {"default_sound", "", [](Settings& s) { s.DefaultSound = ""; }},
      {"color_clock", "", [](Settings& s) { s.ColorClock = ""; }},
      {"default_sound", std::nullopt, [](Settings&) {}},
      {"api_password", "p'w\"d", [](Settings& s) { s.APIPassword = "p'w\"d"; }},
      {"show_seconds", "", [](Settings& s) { s.ShowSeconds = false; }},
      {"show_seconds", "TRUE", [](Settings& s) { s.ShowSeconds = false; }},
      {"show_seconds", "1", [](Settings& s) { s.ShowSeconds = false; }},
      {"show_seconds", "true", [](Settings&) {}},
      {"show_seconds", std::nullopt, [](Settings&) {}},
      {"crescendo_enabled", "true", [](Settings& s) { s.CrescendoEnabled = true; }},
      {"crescendo_enabled", "true ", [](Settings&) {}},
      {"crescendo_enabled", "yes", [](Settings&) {}},
      {"snooze_minutes", " 7", [](Settings& s) { s.SnoozeMinutes = 7; }},
      {"snooze_minutes", "\t8", [](Settings& s) { s.SnoozeMinutes = 8; }},
      {"snooze_minutes", "12abc", [](Settings& s) { s.SnoozeMinutes = 12; }},
      {"snooze_minutes", "-3", [](Settings& s) { s.SnoozeMinutes = -3; }},
      {"snooze_minutes", "+4", [](Settings& s) { s.SnoozeMinutes = 4; }},
      {"snooze_minutes", "", [](Settings&) {}},
      {"snooze_minutes", "abc", [](Settings&) {}},
      {"snooze_minutes", "+-1", [](Settings&) {}},
      {"snooze_minutes", "- 1", [](Settings&) {}},
      {"snooze_minutes", "9223372036854775808", [](Settings&) {}},
      {"snooze_minutes", "-9223372036854775809", [](Settings&) {}},
      {"poll_seconds", "9223372036854775807", [=](Settings& s) { s.PollSeconds = kMax; }},
      {"crescendo_end_pct", "-9223372036854775808", [=](Settings& s) { s.CrescendoEndPct = kMin; }},
      {"blink_off_ms", "0x10", [](Settings& s) { s.BlinkOffMs = 0; }},
      {"some_other_key", "42", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    raw_->Exec("DELETE FROM settings");
    if (c.stored) {
      ASSERT_TRUE(store_->SetSetting(c.key, *c.stored));
    } else {
      raw_->Exec("INSERT INTO settings (key, value) VALUES ('" + c.key + "', NULL)");
    }
    Settings want = db::DefaultSettings();
    c.expect(want);
    EXPECT_EQ(store_->LoadSettings(), want) << c.key << " = " << c.stored.value_or("NULL");
  }
}

TEST_F(SettingsTest, SavingWritesEveryKeyInItsStoredForm) {
  ASSERT_TRUE(store_->SaveSettings(db::DefaultSettings()));
  ASSERT_TRUE(store_->SaveSettings(db::DefaultSettings()));
  const std::map<std::string, std::string> want = {
      {"snooze_minutes", "5"},        {"timeout_minutes", "5"},      {"default_sound", "default"},
      {"blink_on_ms", "1000"},        {"blink_off_ms", "500"},       {"color_clock", "#00FF88"},
      {"color_alarm", "#FF4444"},     {"show_seconds", "true"},      {"server_url", ""},
      {"server_password", ""},        {"api_password", ""},          {"poll_seconds", "5"},
      {"crescendo_enabled", "false"}, {"crescendo_start_pct", "20"}, {"crescendo_end_pct", "100"},
      {"crescendo_duration_s", "60"}, {"callback_script", ""},
  };
  EXPECT_EQ(rows(), want);
  EXPECT_EQ(raw_->Text("SELECT count(*) FROM settings"), "17");

  Settings s;
  s.SnoozeMinutes = -12;
  s.ShowSeconds = false;
  s.CrescendoEnabled = true;
  s.ServerURL = "http://host:9119";
  s.DefaultSound = "";
  s.CallbackScript = "/bin/a b";
  s.CrescendoDurationS = std::numeric_limits<int64_t>::min();
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_EQ(store_->LoadSettings(), s);
  auto stored = rows();
  EXPECT_EQ(stored["snooze_minutes"], "-12");
  EXPECT_EQ(stored["show_seconds"], "false");
  EXPECT_EQ(stored["crescendo_enabled"], "true");
  EXPECT_EQ(stored["crescendo_duration_s"], "-9223372036854775808");
}

TEST_F(SettingsTest, GetAndSetSetting) {
  EXPECT_EQ(store_->GetSetting("nothing", "fallback"), "fallback");
  ASSERT_TRUE(store_->SetSetting("k", ""));
  EXPECT_EQ(store_->GetSetting("k", "fallback"), "");
  ASSERT_TRUE(store_->SetSetting("k", "second"));
  EXPECT_EQ(store_->GetSetting("k", "fallback"), "second");
  EXPECT_EQ(raw_->Text("SELECT count(*) FROM settings WHERE key = 'k'"), "1");
  raw_->Exec("DROP TABLE settings");
  EXPECT_EQ(store_->GetSetting("k", "fallback"), "fallback");
  EXPECT_EQ(store_->LoadSettings(), db::DefaultSettings());
  EXPECT_FALSE(store_->SaveSettings(db::DefaultSettings()));
}

// The last-check minute sits in the settings table but is no setting.
TEST_F(SettingsTest, LastCheckMinuteIsKeptBesideTheSettings) {
  using namespace std::chrono;
  EXPECT_EQ(store_->LoadLastCheck(), std::nullopt);  // first start, or an older file

  const auto minute = date::sys_days{date::year{2026} / 3 / 29} + 1h + 30min;
  ASSERT_TRUE(store_->SaveLastCheck(minute + 42s));  // kept to the minute
  EXPECT_EQ(store_->LoadLastCheck(), minute);
  EXPECT_EQ(rows()["last_check_minute"], "2026-03-29T01:30Z");

  // The settings neither change it nor are changed by it.
  db::Settings s = db::DefaultSettings();
  s.TimeoutMinutes = 9;
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_EQ(store_->LoadSettings(), s);
  EXPECT_EQ(store_->LoadLastCheck(), minute);
  EXPECT_EQ(rows().size(), 18u);
}

TEST_F(SettingsTest, UnreadableLastCheckMinuteCountsAsNone) {
  for (const char* text :
       {"", "2026-03-29 01:30", "2026-03-29T01:30", "2026-02-30T01:30Z", "2026-03-29T24:00Z",
        "2026-03-29T01:60Z", "2026-03-29T1:30Z", "x026-03-29T01:30Z", "2026-03-29T01:30Z "}) {
    ASSERT_TRUE(store_->SetSetting("last_check_minute", text));
    EXPECT_EQ(store_->LoadLastCheck(), std::nullopt) << "'" << text << "'";
  }
  raw_->Exec("UPDATE settings SET value = NULL WHERE key = 'last_check_minute'");
  EXPECT_EQ(store_->LoadLastCheck(), std::nullopt);
  raw_->Exec("DROP TABLE settings");
  EXPECT_FALSE(store_->SaveLastCheck(std::chrono::system_clock::now()));
}

}  // namespace
