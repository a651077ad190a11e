/*
 * Checks how settings pass between typed values and the text rows of the settings table. The
 * fixture opens a store on a file in a temporary directory and a second, raw SQLite connection to
 * the same file. A test writes through one side and looks through the other, so the stored text
 * and the loaded value are judged apart. The reading rule is tried alone first, then through
 * loading, then saving is tested for completeness and for undoing a refused save. The last tests
 * cover access by single key and the last-check minute, which shares the table.
 */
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
    // The store opens first because it creates the tables that raw_ later writes to. A failed
    // ASSERT here makes gtest skip the test body, so store_ is not used while null.
    auto s = db::Store::OpenPath(file_, date::locate_zone("UTC"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    raw_ = std::make_unique<Raw>(file_);
  }

  // Reads the whole table over the raw connection. It expects no NULL values, since
  // sqlite3_column_text returns a null pointer for them.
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

  // Order matters: file_ is built from dir_, and because members are destroyed in reverse, both
  // connections close before the directory object goes.
  dbtest::TempDir dir_;
  std::filesystem::path file_ = dir_ / "lumo.db";
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<Raw> raw_;
};

TEST_F(SettingsTest, EmptyDatabaseLoadsTheDefaults) {
  // Literals pin the defaults down. Comparing the loaded values with DefaultSettings() alone would
  // still pass if a default changed by accident.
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

// The one reading rule of the form and of loading, by kind.
TEST(ParseSetting, ByKindAndRange) {
  // An unknown key records a failure but still returns the first definition, because the reference
  // has to refer to something.
  auto row = [](std::string_view key) -> const db::SettingDef& {
    for (const auto& def : db::kSettingDefs)
      if (def.key == key) return def;
    ADD_FAILURE() << key;
    return db::kSettingDefs[0];
  };
  struct Case {
    std::string_view key;
    std::string text;
    std::optional<db::SettingValue> want;  // nullopt: refused
  };
  // The pairs around a limit fix the range: for snooze_minutes 1 and 60 pass, 0 and 61 do not.
  // 9223372036854775808 is one more than int64_t can hold and must be refused, not wrapped.
  // Numbers and colours lose surrounding blanks, while "true " is refused and a text of one blank
  // is kept. An empty text is refused for a number or colour, but means false for show_seconds and
  // "default" for default_sound.
  const Case cases[] = {
      {"snooze_minutes", "7", int64_t{7}},
      {"snooze_minutes", " 7\t", int64_t{7}},
      {"snooze_minutes", "1", int64_t{1}},
      {"snooze_minutes", "60", int64_t{60}},
      {"snooze_minutes", "0", std::nullopt},
      {"snooze_minutes", "61", std::nullopt},
      {"snooze_minutes", "-3", std::nullopt},
      {"snooze_minutes", "12abc", std::nullopt},
      {"snooze_minutes", "", std::nullopt},
      {"snooze_minutes", "9223372036854775808", std::nullopt},
      {"poll_seconds", "60", int64_t{60}},
      {"poll_seconds", "3600", std::nullopt},
      {"crescendo_end_pct", "150", int64_t{150}},
      {"crescendo_start_pct", "0", int64_t{0}},
      {"blink_off_ms", "0x10", std::nullopt},
      {"color_clock", "#00ff88", std::string("#00ff88")},
      {"color_clock", " #A0B1C2 ", std::string("#A0B1C2")},
      {"color_clock", "#00FF8", std::nullopt},
      {"color_clock", "##00FF8", std::nullopt},
      {"color_clock", "#00FG88", std::nullopt},
      {"color_clock", "", std::nullopt},
      {"show_seconds", "true", true},
      {"show_seconds", "false", false},
      {"show_seconds", "", false},  // an emptied field of the form
      {"show_seconds", "TRUE", std::nullopt},
      {"show_seconds", "1", std::nullopt},
      {"show_seconds", "true ", std::nullopt},
      {"server_url", " ", std::string(" ")},  // texts are taken as they are
      {"default_sound", "", std::string("default")},
      {"callback_script", "", std::string("")},
      {"api_password", "p'w\"d", std::string("p'w\"d")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.text + "'");
    auto got = db::ParseSetting(row(c.key), c.text);
    // Fatal on purpose: once both sides agree on having a value, c.want can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// A stored value is read by the same rule; one it refuses loads as the default and is noted.
TEST_F(SettingsTest, StoredTextsLoadByTheReadingRules) {
  struct Case {
    std::string key;
    std::optional<std::string> stored;  // nullopt: a NULL value, which was never saved
    // Edits a copy of the defaults, so a case names just the field that should differ and the
    // comparison still covers the others.
    std::function<void(Settings&)> expect;
    std::string note;  // empty: none
  };
  // A note carries the stored text and the value used instead: "TRUE" for show_seconds gives
  // "(TRUE); using true". A key that is no setting is passed over without a note.
  const Case cases[] = {
      {"server_url", "", [](Settings& s) { s.ServerURL = ""; }, ""},
      {"server_url", " ", [](Settings& s) { s.ServerURL = " "; }, ""},
      {"default_sound", "", [](Settings&) {}, ""},
      {"default_sound", std::nullopt, [](Settings&) {}, ""},
      {"api_password", "p'w\"d", [](Settings& s) { s.APIPassword = "p'w\"d"; }, ""},
      {"show_seconds", "false", [](Settings& s) { s.ShowSeconds = false; }, ""},
      {"show_seconds", "TRUE", [](Settings&) {},
       "Setting show_seconds is not valid (TRUE); using true"},
      {"show_seconds", std::nullopt, [](Settings&) {}, ""},
      {"crescendo_enabled", "true", [](Settings& s) { s.CrescendoEnabled = true; }, ""},
      {"snooze_minutes", " 7", [](Settings& s) { s.SnoozeMinutes = 7; }, ""},
      {"snooze_minutes", "12abc", [](Settings&) {},
       "Setting snooze_minutes is not valid (12abc); using 5"},
      {"snooze_minutes", "-3", [](Settings&) {},
       "Setting snooze_minutes is not valid (-3); using 5"},
      {"poll_seconds", "9223372036854775807", [](Settings&) {},
       "Setting poll_seconds is not valid (9223372036854775807); using 5"},
      {"color_clock", "", [](Settings&) {}, "Setting color_clock is not valid (); using #00FF88"},
      {"color_alarm", "#123abc", [](Settings& s) { s.ColorAlarm = "#123abc"; }, ""},
      {"some_other_key", "42", [](Settings&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.stored.value_or("NULL"));
    // Several cases share a key, so a row left by the case before would decide the result of a
    // NULL or default case.
    raw_->Exec("DELETE FROM settings");
    if (c.stored) {
      // SetSetting stores the text without applying the reading rule, which is what lets refused
      // texts such as "12abc" reach the table.
      ASSERT_TRUE(store_->SetSetting(c.key, *c.stored));
    } else {
      raw_->Exec("INSERT INTO settings (key, value) VALUES ('" + c.key + "', NULL)");
    }
    Settings want = db::DefaultSettings();
    c.expect(want);
    // Both ways of loading must give the same values; they differ in whether the notes are handed
    // back.
    const db::LoadedSettings loaded = store_->LoadSettingsNoted();
    EXPECT_EQ(loaded.values, want);
    EXPECT_EQ(store_->LoadSettings(), want);
    EXPECT_EQ(loaded.notes,
              c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
}

// A value refused half way leaves every stored value as it was, for a first save
// (rows inserted) and a later one (rows updated).
TEST_F(SettingsTest, ASaveStoresAllValuesOrNone) {
  Settings first = db::DefaultSettings();
  first.SnoozeMinutes = 9;
  Settings next = first;
  next.SnoozeMinutes = 11;
  next.PollSeconds = 30;
  next.CallbackScript = "/bin/hook";
  for (const std::string when : {"INSERT", "UPDATE"}) {
    SCOPED_TRACE(when);
    raw_->Exec("DROP TRIGGER IF EXISTS refuse");
    raw_->Exec("DELETE FROM settings");
    // Without rows the save has to insert. Storing `first` beforehand gives the second round rows
    // to update.
    if (when == "UPDATE") {
      ASSERT_TRUE(store_->SaveSettings(first));
    }
    const auto before = rows();
    // RAISE(ABORT) undoes the statement that hit the trigger and keeps earlier ones of the same
    // transaction. Rows written before poll_seconds therefore go back only if the save rolls its
    // transaction back.
    raw_->Exec(
        "CREATE TRIGGER refuse BEFORE " + when +
        " ON settings WHEN NEW.key = 'poll_seconds' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto saved = store_->SaveSettings(next);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message().find("refused"), std::string::npos)
        << saved.error().message();
    // In the first round this is an empty table; in the second, snooze_minutes must still be "9"
    // and not "11".
    EXPECT_EQ(rows(), before);
    // The store is usable after the refusal.
    raw_->Exec("DROP TRIGGER refuse");
    ASSERT_TRUE(store_->SaveSettings(next));
    EXPECT_EQ(store_->LoadSettings(), next);
  }
}

TEST_F(SettingsTest, SavingWritesEveryKeyInItsStoredForm) {
  ASSERT_TRUE(store_->SaveSettings(db::DefaultSettings()));
  // The second save meets existing rows and must overwrite them.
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
  // The map in rows() would hide a repeated key, as a later row replaces an earlier one; the count
  // would not.
  EXPECT_EQ(raw_->Text("SELECT count(*) FROM settings"), "17");

  Settings s;
  s.SnoozeMinutes = 12;
  s.ShowSeconds = false;
  s.CrescendoEnabled = true;
  s.ServerURL = "http://host:9119";
  s.CallbackScript = "/bin/a b";
  s.CrescendoDurationS = 300;
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_EQ(store_->LoadSettings(), s);
  auto stored = rows();
  EXPECT_EQ(stored["snooze_minutes"], "12");
  EXPECT_EQ(stored["show_seconds"], "false");
  EXPECT_EQ(stored["crescendo_enabled"], "true");
  EXPECT_EQ(stored["crescendo_duration_s"], "300");

  // A value out of range is stored as it is given, and loads as the default.
  s.CrescendoDurationS = std::numeric_limits<int64_t>::min();
  ASSERT_TRUE(store_->SaveSettings(s));
  // The smallest int64_t has no positive counterpart, so text made by negating the number first
  // would go wrong here. Saving does not check ranges; loading does, and falls back to 60.
  EXPECT_EQ(rows()["crescendo_duration_s"], "-9223372036854775808");
  EXPECT_EQ(store_->LoadSettings().CrescendoDurationS, 60);
}

TEST_F(SettingsTest, GetAndSetSetting) {
  EXPECT_EQ(store_->GetSetting("nothing", "fallback"), "fallback");
  ASSERT_TRUE(store_->SetSetting("k", ""));
  // An empty stored value is a value: the fallback is for a missing key.
  EXPECT_EQ(store_->GetSetting("k", "fallback"), "");
  ASSERT_TRUE(store_->SetSetting("k", "second"));
  EXPECT_EQ(store_->GetSetting("k", "fallback"), "second");
  EXPECT_EQ(raw_->Text("SELECT count(*) FROM settings WHERE key = 'k'"), "1");
  // With the table gone, reads fall back quietly to the given text or the defaults, while a save
  // has to report failure.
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
  // Seconds are cut off, not rounded: 01:30:42 is stored as 01:30, where rounding would give
  // 01:31.
  ASSERT_TRUE(store_->SaveLastCheck(minute + 42s));  // kept to the minute
  EXPECT_EQ(store_->LoadLastCheck(), minute);
  EXPECT_EQ(rows()["last_check_minute"], "2026-03-29T01:30Z");

  // The settings neither change it nor are changed by it.
  db::Settings s = db::DefaultSettings();
  s.TimeoutMinutes = 9;
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_EQ(store_->LoadSettings(), s);
  EXPECT_EQ(store_->LoadLastCheck(), minute);
  // The 17 settings plus the last-check row.
  EXPECT_EQ(rows().size(), 18u);
}

TEST_F(SettingsTest, UnreadableLastCheckMinuteCountsAsNone) {
  // Near misses of "2026-03-29T01:30Z": a missing T or Z, a day that does not exist, hour 24,
  // minute 60, a one-digit hour, and a stray character in front or behind. The whole text has to
  // match, and a failure reads as if no check had been saved.
  for (const char* text :
       {"", "2026-03-29 01:30", "2026-03-29T01:30", "2026-02-30T01:30Z", "2026-03-29T24:00Z",
        "2026-03-29T01:60Z", "2026-03-29T1:30Z", "x026-03-29T01:30Z", "2026-03-29T01:30Z "}) {
    ASSERT_TRUE(store_->SetSetting("last_check_minute", text));
    EXPECT_EQ(store_->LoadLastCheck(), std::nullopt) << "'" << text << "'";
  }
  // The loop has left a row behind for this UPDATE to change.
  raw_->Exec("UPDATE settings SET value = NULL WHERE key = 'last_check_minute'");
  EXPECT_EQ(store_->LoadLastCheck(), std::nullopt);
  raw_->Exec("DROP TABLE settings");
  // Loading turns trouble into "none", but a failed save must be visible to the caller.
  EXPECT_FALSE(store_->SaveLastCheck(std::chrono::system_clock::now()));
}

}  // namespace
