/*
 * Checks how the TZ variable becomes a zone: names and POSIX rules give the expected winter and
 * summer offsets, and unusable values give UTC and a warning. ScopedTz must be in place before
 * ResolveLocalZone is called, since it changes the environment of the whole process. The last test
 * skips the environment and builds a zone from a rule directly.
 */
#include "base/timezone.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using namespace date::literals;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // A null value removes TZ. The old value is copied into a string because setenv may invalidate
  // the pointer getenv returned.
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value != nullptr) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  // Empty means TZ was not set at all, which the destructor restores by unsetting it.
  std::optional<std::string> old_;
};

// Noon UTC in mid-January and mid-July is far from the changeover dates in the table below.
const date::sys_seconds kWinter{date::sys_days{2026_y / 1 / 15} + 12h};
const date::sys_seconds kSummer{date::sys_days{2026_y / 7 / 15} + 12h};

TEST(LocalZone, TzNamesAZoneOrSpellsARule) {
  struct Case {
    const char* tz;
    hours winter;
    hours summer;
  };
  // POSIX rules count hours west of Greenwich as positive, so EST5 is -5h and JST-9 is +9h.
  const Case cases[] = {
      {"Europe/Berlin", 1h, 2h},
      {":America/New_York", -5h, -4h},
      {"EST5EDT,M3.2.0,M11.1.0", -5h, -4h},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1h, 2h},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 11h, 10h},  // summer in January
      {"JST-9", 9h, 9h},
      {"/usr/share/zoneinfo/Asia/Tokyo", 9h, 9h},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    std::string warning;
    const base::Zone zone = base::ResolveLocalZone(&warning);
    ASSERT_TRUE(zone) << c.tz;
    EXPECT_EQ(warning, "") << c.tz;
    EXPECT_EQ(zone->get_info(kWinter).offset, c.winter) << c.tz;
    EXPECT_EQ(zone->get_info(kSummer).offset, c.summer) << c.tz;
  }
}

TEST(LocalZone, AnythingElseIsUtcWithAWarning) {
  for (const char* value :
       {"Europe/Berln", "ABC", "Foo", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0",
        "EST5EDT,M3.0.0,M11.1.0", "EST5EDT,M3.2.7,J366", "XYZ99", "../../etc/passwd", ":"}) {
    ScopedTz tz(value);
    std::string warning;
    const base::Zone zone = base::ResolveLocalZone(&warning);
    EXPECT_EQ(warning, std::string("Warning: TZ=") + value + " is not a time zone; using UTC");
    ASSERT_TRUE(zone) << value;
    EXPECT_EQ(zone->get_info(kSummer).offset, 0s) << value;
  }
}

TEST(LocalZone, RuleZoneConvertsBothWays) {
  // M3.2.0 is the second Sunday of March and M11.1.0 the first Sunday of November, 8 March and 1
  // November in 2026.
  const base::Zone zone = base::Zone::FromRule("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(zone);
  EXPECT_NE(zone, nullptr);
  EXPECT_EQ(zone.Named(), nullptr);
  // 2026-03-08 02:30 does not exist there; 2026-11-01 01:30 comes twice.
  const date::local_seconds skipped{date::local_days{2026_y / 3 / 8} + 2h + 30min};
  const date::local_seconds repeated{date::local_days{2026_y / 11 / 1} + 1h + 30min};
  EXPECT_EQ(zone->get_info(skipped).result, date::local_info::nonexistent);
  EXPECT_EQ(zone->get_info(repeated).result, date::local_info::ambiguous);
  // The earlier 01:30 is still daylight time at UTC-4, hence 05:30 UTC; the later one would be
  // 06:30.
  const auto first = zone->to_sys(repeated, date::choose::earliest);
  EXPECT_EQ(first, date::sys_days{2026_y / 11 / 1} + 5h + 30min);
  EXPECT_EQ(zone->to_local(first), repeated);
  EXPECT_EQ(zone->get_info(first).abbrev, "EDT");

  // An empty zone reads as UTC.
  const base::Zone none;
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(none->to_local(kWinter).time_since_epoch(), kWinter.time_since_epoch());
  EXPECT_EQ(none->get_info(kWinter).offset, 0s);
}

}  // namespace
