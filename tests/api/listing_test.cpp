// The listing kept between requests: served again only while the store is
// unchanged, whoever changed it (the API, this process, another process).
#include <gtest/gtest.h>

#include <date/tz.h>

#include "api/routes.hpp"
#include "api_test_util.hpp"
#include "db/store.hpp"
#include "support/alarms.hpp"
#include "support/memory_store.hpp"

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
  return lumo_test::MakeAlarm(std::move(name), "07:00");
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

// A store that tells its version, at once or only by asking.
class VersionedStore : public lumo_test::MemoryStore {
 public:
  std::optional<db::StoreVersion> Version() override { return version; }
  std::optional<db::StoreVersion> QuickVersion() override { return quick ? version : std::nullopt; }
  std::optional<db::StoreVersion> version = db::StoreVersion{0, 1};
  bool quick = true;  // false: busy, as while another call holds it
};

TEST(KeptListing, ACurrentListingIsAnsweredOnTheTransportsThread) {
  VersionedStore store;
  store.Add(alarm("first"));
  auto s = Server::New(store, "", nullptr);
  Request r;
  r.method = "GET";
  r.path = "/api/alarms";
  // Whether the request needs a store thread, and the answer either way.
  auto resolve = [&](bool wantStoreThread) {
    Answer w;
    auto routed = s->Resolve(r, w);
    EXPECT_EQ(routed.has_value(), wantStoreThread);
    if (routed) s->Run(*routed, r, w);
    EXPECT_EQ(w.status, 200);
    return std::string(w.Body());
  };
  const std::string first = resolve(true);  // nothing kept yet
  EXPECT_EQ(store.Listings(), 1);
  EXPECT_EQ(resolve(false), first);
  EXPECT_EQ(store.Listings(), 1);

  store.quick = false;  // it cannot tell at once: a store thread asks
  EXPECT_EQ(resolve(true), first);
  store.quick = true;

  store.Add(alarm("second"));
  store.version = db::StoreVersion{1, 1};
  EXPECT_NE(resolve(true).find("\"second\""), std::string::npos);
  EXPECT_EQ(store.Listings(), 2);
  EXPECT_NE(resolve(false).find("\"second\""), std::string::npos);

  store.version.reset();  // a store that cannot tell is listed every time
  resolve(true);
  resolve(true);
  EXPECT_EQ(store.Listings(), 4);
}

}  // namespace
}  // namespace api
