// The rules that keep the API from being misused: bounded alarm sizes and
// count, and, without a password, answers for this machine alone.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <date/tz.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/routes.hpp"
#include "api_test_util.hpp"
#include "db/limits.hpp"
#include "db/store.hpp"

namespace api {
namespace {

using namespace apitest;

std::string errorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

Answer call(const Server& s, std::string method, std::string path, std::string body = {},
            std::optional<Network> network = std::nullopt,
            std::optional<std::string> auth = std::nullopt) {
  Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.network = network;
  if (auth) r.authorization = *auth;
  return s.Handle(r);
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

TEST(Limits, EachTextIsHeldToItsSizeOnCreateAndUpdate) {
  struct Row {
    std::string key;
    size_t max;
  };
  const Row rows[] = {
      {"name", 200}, {"description", 1000}, {"time", 64}, {"trigger", 200}, {"sound_path", 4096}};
  for (const auto& row : rows) {
    FakeStore store;
    auto s = Server::New(store, "", nullptr);
    auto body = [&](size_t n) {
      std::string json = R"({"name":"n","trigger":"once")";
      json += "," + quoted(row.key) + ":" + quoted(std::string(n, 'x')) + "}";
      return json;
    };
    Answer fits = call(*s, "POST", "/api/alarms", body(row.max));
    EXPECT_EQ(fits.status, 201) << row.key << fits.body;
    Answer over = call(*s, "POST", "/api/alarms", body(row.max + 1));
    EXPECT_EQ(over.status, 400) << row.key;
    EXPECT_EQ(over.body,
              errorBody(row.key + " is too long (at most " + std::to_string(row.max) + " bytes)"));

    // An update is held to the same sizes and changes nothing when refused.
    Answer updated = call(*s, "PUT", "/api/alarms/1", body(row.max + 1));
    EXPECT_EQ(updated.status, 400) << row.key;
    EXPECT_EQ(updated.body, over.body);
    EXPECT_EQ(store.ListAlarms()->size(), 1u);
    EXPECT_EQ(call(*s, "PUT", "/api/alarms/1", body(row.max)).status, 200) << row.key;
  }
}

TEST(Limits, SizesCountBytesNotCharacters) {
  FakeStore store;
  auto s = Server::New(store, "", nullptr);
  // 100 two-byte characters fit in 200 bytes; one more does not.
  std::string name;
  for (int i = 0; i < 100; ++i) name += "é";
  EXPECT_EQ(
      call(*s, "POST", "/api/alarms", R"({"name":")" + name + R"(","trigger":"once"})").status,
      201);
  EXPECT_EQ(call(*s, "POST", "/api/alarms", R"({"name":")" + name + R"(é","trigger":"once"})").body,
            errorBody("name is too long (at most 200 bytes)"));
}

TEST(Limits, ACreateBeyondTenThousandAlarmsIsRefused) {
  FakeStore store;
  for (int64_t id = 1; id < int64_t(db::kMaxAlarms); ++id) {
    db::Alarm a;
    a.ID = id;
    a.Name = "a";
    a.Trigger = "once";
    store.Put(a);
  }
  int notified = 0;
  auto s = Server::New(store, "", [&](const db::Change&) { ++notified; });
  const std::string valid = R"({"name":"n","trigger":"once"})";
  EXPECT_EQ(call(*s, "POST", "/api/alarms", valid).status, 201);  // the 10,000th
  Answer refused = call(*s, "POST", "/api/alarms", valid);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody("too many alarms (at most 10000)"));
  EXPECT_EQ(store.ListAlarms()->size(), db::kMaxAlarms);
  EXPECT_EQ(notified, 1);
  // Changing what exists goes on as before.
  EXPECT_EQ(call(*s, "PUT", "/api/alarms/1", R"({"name":"b"})").status, 200);
  EXPECT_EQ(call(*s, "DELETE", "/api/alarms/1").status, 204);
  EXPECT_EQ(call(*s, "POST", "/api/alarms", valid).status, 201);
}

TEST(Limits, CreatesThatOverlapNeverPassTheLimit) {
  // The SQLite store, a few alarms short of the limit, and many more creates
  // at once than there is room for.
  TempDir dir;
  const auto file = dir.path() / "lumo.db";
  auto store = db::Store::OpenPath(file, date::locate_zone("UTC"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  constexpr size_t kRoom = 20;
  constexpr size_t kCreates = 50;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(db::kMaxAlarms - kRoom) +
        ") INSERT INTO alarms (name, time, trigger) SELECT 'a', '07:00', 'once' FROM n";
    EXPECT_EQ(sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  std::atomic<int> notified{0};
  auto s = Server::New(**store, "", [&](const db::Change&) { ++notified; });
  const std::string valid = R"({"name":"n","trigger":"once"})";
  std::vector<Answer> answers(kCreates);
  std::vector<std::thread> creates;
  for (size_t i = 0; i < kCreates; ++i) {
    creates.emplace_back([&, i] { answers[i] = call(*s, "POST", "/api/alarms", valid); });
  }
  for (auto& t : creates) t.join();

  size_t made = 0;
  for (const Answer& a : answers) {
    if (a.status == 201) {
      ++made;
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, errorBody("too many alarms (at most 10000)"));
    }
  }
  EXPECT_EQ(made, kRoom);
  EXPECT_EQ(notified, int(kRoom));
  auto count = (*store)->CountAlarms();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, db::kMaxAlarms);
  // As another program counts the file.
  auto other = db::Store::OpenPath(file, date::locate_zone("UTC"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->ListAlarms()->size(), db::kMaxAlarms);
}

TEST(Limits, TheFormWordingComesFromOnePlace) {
  db::Alarm a;
  EXPECT_EQ(db::CheckFieldSizes(a), std::nullopt);
  a.Trigger = std::string(201, '*');
  a.Name = std::string(201, 'n');
  // The first field over its limit, in the order of the form.
  EXPECT_EQ(db::CheckFieldSizes(a), "name is too long (at most 200 bytes)");
}

Network local(std::optional<std::string_view> host = "127.0.0.1:9119",
              std::optional<std::string_view> origin = std::nullopt) {
  return Network{true, host, origin};
}

TEST(LocalOnly, WithoutPasswordOtherPeersAreRefusedAndTold) {
  FakeStore store;
  auto s = Server::New(store, "", nullptr);
  Network remote{false, "192.0.2.1:9119", std::nullopt};
  for (std::string method : {"GET", "OPTIONS", "POST", "DELETE"}) {
    Answer a = call(*s, method, "/api/alarms", "", remote);
    EXPECT_EQ(a.status, 403) << method;
    EXPECT_EQ(a.body, errorBody("no API password is set: only this machine may use the API"));
    ASSERT_NE(a.Header("Access-Control-Allow-Origin"), nullptr);
    // Nothing more is served to that peer on the connection.
    EXPECT_TRUE(a.close) << method;
  }
  Answer ok = call(*s, "GET", "/api/alarms", "", local());
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.close);
  // This machine refused for a page of another site keeps its connection.
  Answer page = call(*s, "GET", "/api/alarms", "", local("localhost", "https://evil.example"));
  EXPECT_EQ(page.status, 403);
  EXPECT_FALSE(page.close);

  // With a password every peer may connect and the password decides.
  auto locked = Server::New(store, "pw", nullptr);
  EXPECT_EQ(call(*locked, "GET", "/api/alarms", "", remote).status, 401);
  EXPECT_EQ(call(*locked, "GET", "/api/alarms", "", remote, "Bearer pw").status, 200);
  EXPECT_EQ(call(*locked, "OPTIONS", "/api/alarms", "", remote).status, 204);
  EXPECT_FALSE(call(*locked, "GET", "/api/alarms", "", remote).close);
}

TEST(LocalOnly, OriginAndHostMustNameThisMachine) {
  FakeStore store;
  auto s = Server::New(store, "", nullptr);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string hostName = name;
  std::string upperHost = hostName;
  for (auto& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Row {
    std::optional<std::string> host, origin;
    int status;
  };
  const Row rows[] = {
      {"127.0.0.1:9119", std::nullopt, 200},
      {"localhost", std::nullopt, 200},
      {"LocalHost:9119", std::nullopt, 200},
      {"127.5.6.7", std::nullopt, 200},
      {"[::1]:9119", std::nullopt, 200},
      {"[::ffff:127.0.0.1]:9119", std::nullopt, 200},
      {hostName + ":9119", std::nullopt, 200},
      {upperHost, std::nullopt, 200},
      {std::nullopt, std::nullopt, 200},  // HTTP/1.0 may leave it out
      // Names that only point here through a rebinding resolver.
      {"evil.example:9119", std::nullopt, 403},
      {"localhost.evil.example", std::nullopt, 403},
      {"127.0.0.1.evil.example", std::nullopt, 403},
      {"10.0.0.1:9119", std::nullopt, 403},
      {"localhost:x", std::nullopt, 403},
      {"", std::nullopt, 403},
      {"[::1", std::nullopt, 403},
      // Pages of this machine may call; pages of other sites may not.
      {"localhost:9119", "http://localhost:3000", 200},
      {"localhost:9119", "http://localhost", 200},
      {"localhost:9119", "http://127.0.0.1:8080", 200},
      {"localhost:9119", "http://127.1.2.3", 200},
      {"localhost:9119", "http://[::1]:8080", 200},
      {"localhost:9119", "HTTP://LOCALHOST:3000", 200},
      {"localhost:9119", "https://evil.example", 403},
      {"localhost:9119", "http://evil.example", 403},
      {"localhost:9119", "null", 403},
      {"localhost:9119", "", 403},
      {"localhost:9119", "http://localhost.evil.example", 403},
      {"localhost:9119", "http://127.0.0.1.evil.example", 403},
      {"localhost:9119", "http://::1", 403},
      {"localhost:9119", "file://", 403},
  };
  for (const auto& row : rows) {
    Network n{true, std::nullopt, std::nullopt};
    if (row.host) n.host = *row.host;
    if (row.origin) n.origin = *row.origin;
    EXPECT_EQ(call(*s, "GET", "/api/alarms", "", n).status, row.status)
        << row.host.value_or("(no host)") << " " << row.origin.value_or("(no origin)");
    // The preflight is held to the same rule.
    EXPECT_EQ(call(*s, "OPTIONS", "/api/alarms", "", n).status, row.status == 200 ? 204 : 403);
  }

  // With a password, Host and Origin are not looked at.
  auto locked = Server::New(store, "pw", nullptr);
  Network foreign{true, "evil.example", "https://evil.example"};
  EXPECT_EQ(call(*locked, "GET", "/api/alarms", "", foreign, "Bearer pw").status, 200);
}

}  // namespace
}  // namespace api
