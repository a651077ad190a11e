#include <gtest/gtest.h>

#include <chrono>

#include "base/timezone.hpp"

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

date::sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return date::sys_days{date::year{y} / date::month{mo} / date::day{d}} + hours(h) + minutes(mi) +
         seconds(s);
}

TEST(LocalFieldsAt, Table) {
  struct Case {
    const char* zone;  // nullptr: no zone at all, read as UTC
    system_clock::time_point t;
    date::year_month_day date;
    unsigned weekday;  // 0 is Sunday
    seconds time;      // since local midnight
  };
  const Case cases[] = {
      {nullptr, At(2025, 3, 7, 7, 30, 5), date::year{2025} / 3 / 7, 5, 7h + 30min + 5s},
      {"UTC", At(2025, 3, 7, 23, 59, 59) + 999ms, date::year{2025} / 3 / 7, 5, 23h + 59min + 59s},
      // Before the epoch, the second is still floored.
      {"UTC", At(1969, 12, 31, 23, 59, 59) + 1ms, date::year{1969} / 12 / 31, 3, 23h + 59min + 59s},
      // The zone's offset moves the day, and summer time moves it by another hour.
      {"Asia/Tokyo", At(2025, 3, 7, 16, 0, 0), date::year{2025} / 3 / 8, 6, 1h},
      {"America/New_York", At(2025, 1, 15, 4, 0, 0), date::year{2025} / 1 / 14, 2, 23h},
      {"America/New_York", At(2025, 7, 15, 4, 0, 0), date::year{2025} / 7 / 15, 2, 0h},
      {"Asia/Kathmandu", At(2025, 7, 15, 0, 0, 0), date::year{2025} / 7 / 15, 2, 5h + 45min},
  };
  for (const auto& c : cases) {
    const date::time_zone* zone = c.zone ? FindZone(c.zone) : nullptr;
    ASSERT_TRUE(c.zone == nullptr || zone != nullptr) << c.zone;
    const LocalFields f = LocalFieldsAt(c.t, zone);
    const char* name = c.zone ? c.zone : "(none)";
    EXPECT_EQ(f.date, c.date) << name;
    EXPECT_EQ(f.weekday.c_encoding(), c.weekday) << name;
    EXPECT_EQ(f.time.to_duration(), c.time) << name;
    EXPECT_EQ(f.local, date::local_days{c.date} + c.time) << name;
  }
}

// The clock's very ends cannot be shifted by a zone's offset without overflow;
// they read as two days in, and the fields stay whole.
TEST(LocalFieldsAt, EndsOfTheClockAreClamped) {
  const date::time_zone* zones[] = {nullptr, FindZone("Pacific/Kiritimati"),
                                    FindZone("Pacific/Pago_Pago")};
  for (const auto* zone : zones) {
    for (const auto t : {system_clock::time_point::min(), system_clock::time_point::max()}) {
      const LocalFields f = LocalFieldsAt(t, zone);
      const auto inside = t == system_clock::time_point::min() ? t + days(2) : t - days(2);
      EXPECT_EQ(f.local, LocalFieldsAt(inside, zone).local);
      EXPECT_TRUE(f.date.ok());
      EXPECT_LT(f.time.to_duration(), days(1));
    }
  }
  // Further in, an instant is taken as it is.
  for (const auto t :
       {system_clock::time_point::min() + days(3), system_clock::time_point::max() - days(3)}) {
    EXPECT_EQ(LocalFieldsAt(t, nullptr).local.time_since_epoch(),
              floor<seconds>(t).time_since_epoch());
  }
}

}  // namespace
}  // namespace base
