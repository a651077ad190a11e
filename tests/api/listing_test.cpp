// The listing kept between requests: served again only while the store is
// unchanged, whoever changed it (the API, this process, another process).
#include <gtest/gtest.h>

#include <date/tz.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/routes.hpp"
#include "api/wire.hpp"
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

// The SQLite store, with its listings counted.
class CountingStore : public db::AlarmStore {
 public:
  explicit CountingStore(db::AlarmStore& inner) : inner_(inner) {}
  base::Result<std::vector<db::Alarm>> ListAlarms() override {
    ++listings;
    return inner_.ListAlarms();
  }
  base::Result<db::Alarm> GetAlarm(int64_t id) override { return inner_.GetAlarm(id); }
  base::Result<int64_t> CreateAlarm(const db::Alarm& a) override { return inner_.CreateAlarm(a); }
  base::Result<void> UpdateAlarm(const db::Alarm& a) override { return inner_.UpdateAlarm(a); }
  base::Result<void> DeleteAlarm(int64_t id) override { return inner_.DeleteAlarm(id); }
  base::Result<db::Alarm> ToggleAlarm(int64_t id) override { return inner_.ToggleAlarm(id); }
  base::Result<void> MarkTriggered(int64_t id) override { return inner_.MarkTriggered(id); }
  base::Result<size_t> CountAlarms() override { return inner_.CountAlarms(); }
  std::optional<db::StoreVersion> Version() override { return inner_.Version(); }
  std::optional<db::StoreVersion> QuickVersion() override { return inner_.QuickVersion(); }
  base::Result<db::AlarmListing> ListAlarmsReport() override {
    ++listings;
    return inner_.ListAlarmsReport();
  }
  base::Result<db::AlarmListing> TryListAlarmsReport() override {
    ++listings;
    return inner_.TryListAlarmsReport();
  }
  std::atomic<int> listings{0};

 private:
  db::AlarmStore& inner_;
};

Answer call(const Server& s, std::string method, std::string path, std::string body = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  return s.Handle(r);
}

// What the store itself says, encoded as the API answers.
std::string storeListing(db::AlarmStore& store) {
  auto all = store.ListAlarms();
  EXPECT_TRUE(all.has_value());
  return EncodeAlarmList(all.value_or(std::vector<db::Alarm>{})) + "\n";
}

// A listing mended by the API's writes is, byte for byte, the store's own,
// ties of time and name included, and so is each alarm answered from it; a
// write past the API is noticed by the version alone.
TEST(KeptListing, MendedRowsAnswerAsTheStoreWould) {
  TempDir dir;
  auto file = dir.path() / "lumo.db";
  auto opened = db::Store::OpenPath(file, date::locate_zone("UTC"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  CountingStore store(**opened);
  auto s = Server::New(store, "", nullptr);
  EXPECT_EQ(list(*s), "[]\n");

  struct Step {
    std::string method, path, body;
  } steps[] = {
      {"POST", "/api/alarms", R"({"name":"b","time":"07:00","trigger":"once"})"},
      {"POST", "/api/alarms", R"({"name":"a","time":"07:00","trigger":"once"})"},
      {"POST", "/api/alarms", R"({"name":"a","time":"07:00","trigger":"once"})"},  // a tie
      {"POST", "/api/alarms", R"({"name":"Z","time":"06:59","trigger":"once"})"},
      {"POST", "/api/alarms", R"({"name":"\u00e9","time":"07:00","trigger":"once"})"},
      {"PUT", "/api/alarms/1", R"({"name":"a"})"},  // now ties the others, as the oldest
      {"PATCH", "/api/alarms/3/toggle", ""},
      {"PUT", "/api/alarms/4", R"({"time":"23:59","description":"<&>"})"},
      {"DELETE", "/api/alarms/2", ""},
      {"DELETE", "/api/alarms/2", ""},  // gone already: 404, nothing changed
      {"PUT", "/api/alarms/2", R"({"name":"x"})"},
      {"POST", "/api/alarms", R"({"name":"a","time":"07:00","trigger":"0 7 * * *"})"},
  };
  int writes = 0;
  for (const auto& step : steps) {
    const std::string what = step.method + " " + step.path;
    call(*s, step.method, step.path, step.body);
    ++writes;
    const int before = store.listings;
    EXPECT_EQ(list(*s), storeListing(store)) << what;
    EXPECT_EQ(store.listings - before, 1) << what;  // the check above, not the server
    // Each alarm as its own answer.
    auto all = store.ListAlarms();
    ASSERT_TRUE(all.has_value());
    for (const auto& a : *all) {
      Request r;
      r.method = "GET";
      const std::string path = "/api/alarms/" + std::to_string(a.ID);
      r.path = path;
      Answer w;
      // From the kept rows when the store can vouch for them at once, else from the store.
      auto routed = s->Resolve(r, w);
      if (routed) s->Run(*routed, r, w);
      EXPECT_EQ(w.Body(), EncodeAlarm(toResponse(a)) + "\n") << what << ": " << path;
    }
  }
  // Past the API, by this process: the version tells, and the store is read again.
  const int before = store.listings;
  ASSERT_TRUE(store.MarkTriggered(3).has_value());
  EXPECT_EQ(list(*s), storeListing(store));
  EXPECT_EQ(store.listings - before, 2);
  EXPECT_NE(list(*s).find("\"last_triggered\":\""), std::string::npos);
}

// Writes and listings at once: once they are done, the kept listing is the
// store's, and what was answered along the way never went back in time.
TEST(KeptListing, OverlappingWritesAndListingsEndAsTheStore) {
  TempDir dir;
  auto opened = db::Store::OpenPath(dir.path() / "lumo.db", date::locate_zone("UTC"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  db::AlarmStore& store = **opened;
  auto s = Server::New(store, "", nullptr);
  for (int i = 0; i < 8; ++i) {
    call(*s, "POST", "/api/alarms", R"({"name":"seed","time":"07:00","trigger":"once"})");
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string id = std::to_string(1 + (i * 3 + t) % 10);
        switch ((i + t) % 4) {
          case 0:
            call(*s, "POST", "/api/alarms",
                 R"({"name":"n)" + std::to_string(i % 5) + R"(","time":"07:00","trigger":"once"})");
            break;
          case 1:
            call(*s, "PUT", "/api/alarms/" + id, R"({"name":"u)" + std::to_string(i) + R"("})");
            break;
          case 2:
            call(*s, "PATCH", "/api/alarms/" + id + "/toggle");
            break;
          default:
            call(*s, "DELETE", "/api/alarms/" + std::to_string(10 + i));
            break;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) EXPECT_EQ(call(*s, "GET", "/api/alarms").status, 200);
    });
  }
  for (size_t t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(list(*s), storeListing(store));
  EXPECT_EQ(list(*s), storeListing(store));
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
