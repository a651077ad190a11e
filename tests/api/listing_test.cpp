// The listing kept between requests: served again only while the store is
// unchanged, whoever changed it (the API, this process, another process).
#include <gtest/gtest.h>

#include <date/tz.h>

#include "api/routes.hpp"
#include "api_test_util.hpp"
#include "db/store.hpp"

namespace api {
namespace {

using namespace apitest;

std::string list(const Server& s) {
  Request r;
  r.method = "GET";
  r.path = "/api/alarms";
  return s.Handle(r).body;
}

db::Alarm alarm(std::string name) {
  db::Alarm a;
  a.Name = std::move(name);
  a.Time = "07:00";
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = true;
  return a;
}

TEST(KeptListing, EveryWriteShowsInTheNextListing) {
  TempDir dir;
  auto file = dir.path() / "lumo.db";
  auto store = db::Store::OpenPath(file, date::locate_zone("UTC"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto s = Server::New(**store, "", nullptr);
  EXPECT_EQ(list(*s), "[]\n");
  EXPECT_EQ(list(*s), "[]\n");

  // Written by this process past the API (the scheduler, the interface).
  auto id = (*store)->CreateAlarm(alarm("first"));
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(list(*s).find("\"first\""), std::string::npos);
  ASSERT_TRUE((*store)->MarkTriggered(*id).has_value());
  EXPECT_EQ(list(*s).find("\"last_triggered\":null"), std::string::npos);
  ASSERT_TRUE((*store)->ToggleAlarm(*id).has_value());
  EXPECT_NE(list(*s).find("\"enabled\":false"), std::string::npos);

  // Written by another connection to the same file, as another instance would.
  {
    auto other = db::Store::OpenPath(file, date::locate_zone("UTC"));
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->CreateAlarm(alarm("second")).has_value());
  }
  EXPECT_NE(list(*s).find("\"second\""), std::string::npos);

  // Through the API.
  Request del;
  del.method = "DELETE";
  std::string path = "/api/alarms/" + std::to_string(*id);
  del.path = path;
  EXPECT_EQ(s->Handle(del).status, 204);
  EXPECT_EQ(list(*s).find("\"first\""), std::string::npos);
}

}  // namespace
}  // namespace api
