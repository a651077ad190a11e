/*
 * Checks the JSON and the time text that pass over the API, in both directions. Writing is
 * compared as exact text, which fixes key order, escapes and nulls. Reading runs tables of input,
 * where a wanted std::nullopt, or a place in a list named bad, means the text must be refused.
 * Alarms reach the encoder by way of toResponse, and request bodies come back as an alarmRequest
 * that is compared whole. The tests share no state, only the at() helper.
 */
#include "api/wire.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <date/date.h>

namespace api {
namespace {

using namespace std::chrono;
using date::sys_days;

// Takes the fields as UTC; fractions of a second are left for the caller to add.
db::TimePoint at(int y, int mo, int d, int h, int mi, int s) {
  return db::TimePoint(sys_days(date::year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

TEST(TimeText, WritesUTCAndDropsFractions) {
  // Fractions are cut, not rounded: 07:05:01.999 stays 07:05:01.
  EXPECT_EQ(FormatTimeText(at(2024, 3, 9, 7, 5, 1) + milliseconds(999)), "2024-03-09T07:05:01Z");
  EXPECT_EQ(FormatTimeText(ZeroTime()), "0001-01-01T00:00:00Z");
  // Before 1970 the second is still the one the instant lies in.
  EXPECT_EQ(FormatTimeText(at(1969, 12, 31, 23, 59, 59) + milliseconds(500)),
            "1969-12-31T23:59:59Z");
}

TEST(TimeText, ReadsTheWrittenFormAndRejectsOthers) {
  EXPECT_EQ(ParseTimeText("2024-03-09T07:05:01Z"), at(2024, 3, 9, 7, 5, 1));
  EXPECT_EQ(ParseTimeText("2024-03-09T07:05:01.25Z"), at(2024, 3, 9, 7, 5, 1) + milliseconds(250));
  EXPECT_EQ(ParseTimeText("2024-03-09T09:05:01+02:00"), at(2024, 3, 9, 7, 5, 1));
  // The text of year 1 is read as ZeroTime although the year 1500 is refused in the list below. It
  // is accepted as that one value, not because such early years are in range.
  EXPECT_EQ(ParseTimeText("0001-01-01T00:00:00Z"), ZeroTime());
  // Impossible dates and hours are refused (30 February, hour 24), and so are loose forms: no
  // zone, digits without padding, an offset without its colon.
  for (const char* bad :
       {"", "2024-03-09", "2024-03-09 07:05:01Z", "2024-03-09T07:05:01", "2024-02-30T00:00:00Z",
        "2024-03-09T24:00:00Z", "2024-03-09T07:05:01Zx", "2024-03-09T07:05:01.Z", "garbage",
        "2024-3-9T7:5:1Z", "2024-03-09T07:05:01+0200", "1500-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z"}) {
    EXPECT_EQ(ParseTimeText(bad), std::nullopt) << bad;
  }
}

TEST(Encode, AlarmHasKeysInOrderAndNullLastTriggered) {
  db::Alarm a;
  a.ID = 7;
  a.Name = "Wake";
  a.Description = "d";
  a.Time = "07:30";
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = true;
  a.CreatedAt = at(2024, 1, 2, 3, 4, 5);
  a.UpdatedAt = at(2024, 1, 2, 3, 4, 6) + microseconds(10);
  a.SnoozeCount = 2;
  EXPECT_EQ(EncodeAlarm(toResponse(a)),
            R"({"id":7,"name":"Wake","description":"d","time":"07:30","trigger":"once",)"
            R"("sound_path":"default","enabled":true,"created_at":"2024-01-02T03:04:05Z",)"
            R"("updated_at":"2024-01-02T03:04:06Z","last_triggered":null,"snooze_count":2})");
  a.LastTriggered = at(2024, 1, 3, 0, 0, 0);
  EXPECT_NE(EncodeAlarm(toResponse(a)).find(R"("last_triggered":"2024-01-03T00:00:00Z")"),
            std::string::npos);
  EXPECT_EQ(EncodeAlarmList({}), "[]");
  a.Name = "<&>\xff";
  EXPECT_EQ(EncodeAlarmList({a, a}),
            "[" + EncodeAlarm(toResponse(a)) + "," + EncodeAlarm(toResponse(a)) + "]");
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Whatever is written, a JSON reader takes it back.
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded()) << out;
  }
  std::string out;
  AppendJSONString(out, "a<b>&c\xE2\x82\xAC");
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), "a<b>&c\xE2\x82\xAC");
}

// A false enabled and empty strings are written out rather than left away, so the receiver need
// not guess a default.
TEST(Encode, RequestAlwaysHasEnabled) {
  db::Alarm a;
  a.Name = "n";
  a.Enabled = false;
  EXPECT_EQ(
      EncodeRequest(RequestFromAlarm(a)),
      R"({"name":"n","description":"","time":"","trigger":"","sound_path":"","enabled":false})");
}

// A null counts like an absent key, even after an earlier true for the same key. Keys match
// without regard to case, and that takes in the bytes C5 BF, the long s U+017F, which folds to s.
// Reading stops after the first JSON value, so what follows it is ignored, but a wrong type for a
// known key refuses the whole body.
TEST(DecodeRequest, Cases) {
  struct Case {
    std::string body;
    std::optional<alarmRequest> want;  // nullopt: the body is refused
  } cases[] = {
      {R"({"name":"a","description":"b","time":"07:00","trigger":"once","sound_path":"s","enabled":false})",
       alarmRequest{"a", "b", "07:00", "once", "s", false}},
      {"{}", alarmRequest{}},
      {"null", alarmRequest{}},
      {R"({"enabled":null})", alarmRequest{}},
      {R"({"enabled":true,"enabled":null})", alarmRequest{}},
      {R"({"name":null})", alarmRequest{}},
      {R"({"NAME":"a","Sound_Path":"s","ENABLED":true})", alarmRequest{"a", "", "", "", "s", true}},
      // The exact key and a case variant both apply, the later one winning.
      {R"({"name":"a","Name":"b"})", alarmRequest{"b"}},
      {"{\"\xC5\xBFound_path\":\"x\"}", alarmRequest{"", "", "", "", "x"}},
      {R"({"extra":{"deep":[1,2,{"x":null}]},"name":"a","n":-1e300})", alarmRequest{"a"}},
      {R"({"name":"a","n":1e999})", std::nullopt},  // the reader refuses infinite numbers
      {R"({"name":"a"} trailing junk {)", alarmRequest{"a"}},
      {R"({"name":"a"}{"name":"b"})", alarmRequest{"a"}},
      {"  \n{\"name\":\"\\u003c\"}", alarmRequest{"<"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{", std::nullopt},
      {R"({"name":"a",})", std::nullopt},
      {R"({"name":1})", std::nullopt},
      {R"({"name":["a"]})", std::nullopt},
      {R"({"name":{"a":1}})", std::nullopt},
      {R"({"enabled":"true"})", std::nullopt},
      {R"({"enabled":1})", std::nullopt},
      {R"({"enabled":99999999999999999999999})", std::nullopt},
      {"[]", std::nullopt},
      {"\"name\"", std::nullopt},
      {"true", std::nullopt},
      {"{\"name\":\"\xFF\"}", std::nullopt},   // not UTF-8
      {R"({"name":"\ud800"})", std::nullopt},  // lone surrogate
  };
  for (const auto& c : cases) {
    auto got = DecodeAlarmRequest(c.body);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
}

// The outer object is itself one level: with kMaxJSONDepth - 1 arrays inside it the body is
// exactly at the limit and accepted, and one more array goes past it.
TEST(DecodeRequest, BoundsNestingAndSurvivesHugeInput) {
  std::string deep(kMaxJSONDepth - 1, '[');
  deep += std::string(kMaxJSONDepth - 1, ']');
  EXPECT_TRUE(DecodeAlarmRequest(R"({"x":)" + deep + "}").has_value());
  std::string tooDeep = R"({"x":)" + std::string(kMaxJSONDepth, '[');
  EXPECT_FALSE(DecodeAlarmRequest(tooDeep).has_value());
  // A reader that recursed for each bracket without a bound would run out of stack here.
  EXPECT_FALSE(DecodeAlarmRequest(R"({"x":)" + std::string(1'000'000, '[')).has_value());

  std::string many = "{";
  for (int i = 0; i < 200'000; ++i)
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"name\":\"last\"}";
  auto got = DecodeAlarmRequest(many);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "last");
}

// Plain decimal over the full range of int64_t, with one optional sign and leading zeros allowed.
// 9223372036854775807 is the largest value, so one more is refused instead of wrapping or being
// clamped.
TEST(ParseID, Cases) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1", 1},
      {"+5", 5},
      {"-1", -1},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseID(c.text), c.want) << c.text;
}

TEST(DecodeAnswer, LenientTimesAndStrictTypes) {
  auto a = DecodeAlarm(
      R"({"id":3,"name":"n","description":"d","time":"07:00","trigger":"once",)"
      R"("sound_path":"default","enabled":true,"created_at":"2024-01-02T03:04:05Z",)"
      R"("updated_at":"yesterday","last_triggered":"2024-01-03T00:00:00Z","snooze_count":4,"new":1})");
  // A time text that cannot be read costs only its own field: "yesterday" leaves UpdatedAt at
  // ZeroTime and the other fields stand.
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->ID, 3);
  EXPECT_EQ(a->CreatedAt, at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(a->UpdatedAt, ZeroTime());
  EXPECT_EQ(a->LastTriggered, at(2024, 1, 3, 0, 0, 0));
  EXPECT_EQ(a->SnoozeCount, 4);

  // Here the fallback is no value at all, so an unreadable last_triggered looks the same as a null
  // one.
  EXPECT_EQ(DecodeAlarm(R"({"last_triggered":null})")->LastTriggered, std::nullopt);
  EXPECT_EQ(DecodeAlarm(R"({"last_triggered":"soon"})")->LastTriggered, std::nullopt);
  // Leniency ends at the JSON type: created_at may hold an odd string but not a number.
  for (const char* bad : {R"({"id":"3"})", R"({"id":1.5})", R"({"id":9223372036854775808})",
                          R"({"enabled":"yes"})", R"({"created_at":5})", "[", ""}) {
    EXPECT_FALSE(DecodeAlarm(bad).has_value()) << bad;
  }
}

TEST(DecodeAnswer, Lists) {
  EXPECT_TRUE(DecodeAlarmList("null")->empty());
  EXPECT_TRUE(DecodeAlarmList("[]")->empty());
  auto two = DecodeAlarmList(R"([{"id":2,"name":"b"},null,{"id":1,"name":"a"}])");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0].Name, "b");
  // The null element keeps its place as an alarm with default fields, so the positions of the
  // others do not shift.
  EXPECT_EQ((*two)[1].ID, 0);
  EXPECT_EQ((*two)[1].CreatedAt, ZeroTime());
  EXPECT_EQ((*two)[2].ID, 1);
  for (const char* bad : {"{}", "[1]", "[[]]", R"([{"id":"x"}])", "[{}"}) {
    EXPECT_FALSE(DecodeAlarmList(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace api
