// The handler chain in process: routes, decisions, failure answers, merge
// rules and the notifier, on a fake store and on the real SQLite store.
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/wire.hpp"
#include "api_test_util.hpp"
#include "db/store.hpp"

namespace api {
namespace {

using apitest::FakeStore;
using json = nlohmann::json;

// Sends hand-built requests straight into Server::Handle, with no socket between, and compares the
// status, body and headers of the answer exactly. A test sets up a store, passes it to Server::New
// together with a password and an optional notifier, then turns a Call into an Answer through run.
// The server keeps working on that same store object, so a test can break, heal or refill it
// between two requests and watch the next answer change. Stores, counters and vectors are declared
// before the server that reaches them, so that they outlive it. The two failure tables build a new
// store and server for each row, so a failure set for one row cannot leak into the next.
struct Call {
  std::string method, path;
  std::optional<std::string> auth;
  std::string body;
};

// Without auth the request keeps its default authorization, which is how a client that sends no
// header is played. A Call written inline in the argument list lives until the full expression
// ends, so its strings stay valid for the whole of Handle.
Answer run(const Server& s, const Call& c) {
  Request r;
  r.method = c.method;
  r.path = c.path;
  if (c.auth) r.authorization = *c.auth;
  r.body = c.body;
  return s.Handle(r);
}

// The message goes in unescaped, so it must hold no quote or backslash. The final newline is part
// of what the API sends and counts in the exact comparisons; the plain-text 404 and 405 bodies do
// not go through here.
std::string errorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

// Leaves LastTriggered unset, which the API writes as null. Tests rely on these values when they
// check which fields a request left alone, so a change here shifts their expectations, above all
// in the exact listing test.
db::Alarm sample(int64_t id, std::string name, std::string time) {
  db::Alarm a;
  a.ID = id;
  a.Name = std::move(name);
  a.Description = "desc";
  a.Time = std::move(time);
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = true;
  // This instant is written as 2023-11-14T22:13:20Z on the wire. UpdatedAt starts equal to it, so
  // any later difference between the two shows that the store stamped a write.
  a.CreatedAt = db::TimePoint{} + std::chrono::seconds(1'700'000'000);
  a.UpdatedAt = a.CreatedAt;
  return a;
}

// Has to return void because ASSERT_NE leaves the function by a plain return. That ends only this
// helper: the caller records the failure and goes on with its own checks.
void expectCORS(const Answer& a, const std::string& what) {
  ASSERT_NE(a.Header("Access-Control-Allow-Origin"), nullptr) << what;
  EXPECT_EQ(*a.Header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(*a.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS")
      << what;
  EXPECT_EQ(*a.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization") << what;
}

// Turns the names used in the failure table into store operations, so that a row can list them as
// short strings that also serve in the error text.
FakeStore::Op opNamed(const std::string& name) {
  using Op = FakeStore::Op;
  const std::pair<const char*, Op> ops[] = {{"list", Op::List},     {"get", Op::Get},
                                            {"create", Op::Create}, {"update", Op::Update},
                                            {"delete", Op::Delete}, {"toggle", Op::Toggle}};
  // The comparison is by content, since name is a std::string.
  for (const auto& [n, op] : ops) {
    if (name == n) return op;
  }
  // A misspelt name in a row fails the test without stopping it. The value returned next only
  // satisfies the return type; no row asks for Mark by name.
  ADD_FAILURE() << "no store operation " << name;
  return Op::Mark;
}

// Each row sets up one way for a request to be refused, or answered without touching an alarm, and
// pins the exact status and body. What holds for all rows, such as the CORS headers and the silent
// notifier, is checked in the loop.
TEST(Server, FailureTable) {
  struct Row {
    std::string name;
    std::set<std::string> failing;  // these operations fail
    int getSucceedsTimes;           // -1, or GetAlarm fails after this many calls
    Call call;
    int status;
    std::string body;
  };
  // The least a create needs to get past validation, so the rows that use it reach the store call
  // that is meant to fail.
  const std::string valid = R"({"name":"n","trigger":"once"})";
  // Several rows fix the order of checks. 9223372036854775808 is one above the largest int64_t and
  // so is no id (400), while -1 parses and is merely not found (404). The update of alarm 99
  // carries the malformed body "{" and still gets 404, so the look-up comes before parsing. "{}"
  // on create complains of the name, so name is checked before trigger. A plain failure of the
  // look-up reads as a missing alarm, but the same failure in the read-back after a create is a
  // 500.
  const Row rows[] = {
      {"options anywhere", {}, -1, {"OPTIONS", "/nowhere"}, 204, ""},
      {"options with broken store", {"list", "get"}, -1, {"OPTIONS", "/api/alarms"}, 204, ""},
      {"id not a number", {}, -1, {"GET", "/api/alarms/abc"}, 400, errorBody("invalid id")},
      {"id out of range",
       {},
       -1,
       {"GET", "/api/alarms/9223372036854775808"},
       400,
       errorBody("invalid id")},
      {"negative id", {}, -1, {"GET", "/api/alarms/-1"}, 404, errorBody("alarm not found")},
      {"unknown id", {}, -1, {"GET", "/api/alarms/99"}, 404, errorBody("alarm not found")},
      {"get on broken store",
       {"get"},
       -1,
       {"GET", "/api/alarms/1"},
       404,
       errorBody("alarm not found")},
      {"update missing",
       {},
       -1,
       {"PUT", "/api/alarms/99", {}, "{"},
       404,
       errorBody("alarm not found")},
      {"delete missing", {}, -1, {"DELETE", "/api/alarms/99"}, 404, errorBody("alarm not found")},
      {"toggle missing",
       {},
       -1,
       {"PATCH", "/api/alarms/99/toggle"},
       404,
       errorBody("alarm not found")},
      {"toggle bad id", {}, -1, {"PATCH", "/api/alarms/x/toggle"}, 400, errorBody("invalid id")},
      {"create empty body", {}, -1, {"POST", "/api/alarms"}, 400, errorBody("invalid JSON")},
      {"create malformed",
       {},
       -1,
       {"POST", "/api/alarms", {}, "{\"name\":"},
       400,
       errorBody("invalid JSON")},
      {"create wrong type",
       {},
       -1,
       {"POST", "/api/alarms", {}, R"({"name":5})"},
       400,
       errorBody("invalid JSON")},
      {"update wrong type",
       {},
       -1,
       {"PUT", "/api/alarms/1", {}, R"({"enabled":"no"})"},
       400,
       errorBody("invalid JSON")},
      {"create no name",
       {},
       -1,
       {"POST", "/api/alarms", {}, R"({"trigger":"once"})"},
       400,
       errorBody("name is required")},
      {"create nothing",
       {},
       -1,
       {"POST", "/api/alarms", {}, "{}"},
       400,
       errorBody("name is required")},
      {"create no trigger",
       {},
       -1,
       {"POST", "/api/alarms", {}, R"({"name":"n"})"},
       400,
       errorBody("trigger is required")},
      {"list fails", {"list"}, -1, {"GET", "/api/alarms"}, 500, errorBody("failed to list alarms")},
      {"create fails",
       {"create"},
       -1,
       {"POST", "/api/alarms", {}, valid},
       500,
       errorBody("failed to create alarm")},
      {"read-back after create fails",
       {"get"},
       -1,
       {"POST", "/api/alarms", {}, valid},
       500,
       errorBody("failed to read created alarm")},
      {"update fails",
       {"update"},
       -1,
       {"PUT", "/api/alarms/1", {}, "{}"},
       500,
       errorBody("failed to update alarm")},
      {"delete fails",
       {"delete"},
       -1,
       {"DELETE", "/api/alarms/1"},
       500,
       errorBody("failed to delete alarm")},
      {"toggle fails",
       {"toggle"},
       -1,
       {"PATCH", "/api/alarms/1/toggle"},
       500,
       errorBody("failed to toggle alarm")},
      {"read-back after update fails",
       {},
       1,
       {"PUT", "/api/alarms/1", {}, "{}"},
       404,
       errorBody("alarm not found")},
      {"unknown path", {}, -1, {"GET", "/api"}, 404, "404 page not found"},
      {"trailing slash", {}, -1, {"GET", "/api/alarms/"}, 404, "404 page not found"},
      {"empty id segment", {}, -1, {"PATCH", "/api/alarms//toggle"}, 404, "404 page not found"},
      {"extra segment", {}, -1, {"GET", "/api/alarms/1/x"}, 404, "404 page not found"},
      {"method without route", {}, -1, {"PATCH", "/api/alarms"}, 405, "Method Not Allowed"},
      {"toggle with GET", {}, -1, {"GET", "/api/alarms/1/toggle"}, 405, "Method Not Allowed"},
  };
  for (const auto& row : rows) {
    FakeStore store;
    // Alarm 1 exists in each row, so requests for id 1 get past the look-up and those for id 99 do
    // not.
    store.Put(sample(1, "one", "07:00"));
    for (const auto& op : row.failing) store.Fail(opNamed(op), op + " broke");
    // Zero would be a valid count here, hence the test against -1's side of zero. With 1, the
    // look-up that opens an update succeeds and the read-back after the write fails, a case that
    // the failing set cannot express because it breaks the first look-up too.
    if (row.getSucceedsTimes >= 0) {
      store.Fail(FakeStore::Op::Get, "get broke later", -1, row.getSucceedsTimes);
    }
    int notified = 0;
    auto s = Server::New(store, "", [&](const db::Change&) { ++notified; });
    Answer a = run(*s, row.call);
    EXPECT_EQ(a.status, row.status) << row.name;
    EXPECT_EQ(a.body, row.body) << row.name;
    // This covers the read-back rows as well: there the create or update itself was not the
    // failing step, and the notifier is still expected to stay silent.
    EXPECT_EQ(notified, 0) << row.name;
    expectCORS(a, row.name);
    const std::string* type = a.Header("Content-Type");
    // The expected body decides which content type is due: none for a 204, JSON for the API's own
    // errors, and plain text for the router's 404 and 405. The last is matched by its start only,
    // so a charset may follow.
    if (row.status == 204) {
      EXPECT_EQ(type, nullptr) << row.name;
    } else if (row.body.starts_with("{")) {
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(*type, "application/json") << row.name;
    } else {
      ASSERT_NE(type, nullptr);
      EXPECT_TRUE(type->starts_with("text/plain")) << row.name;
    }
  }
}

// Pins how an error's code and cause become an answer. Busy and Damaged give 503 with a fixed
// text, Unreadable gives 500 with the alarm's id, and an error without such a code gives 500 with
// the cause appended if it has one. The look-up differs: there an error without a code is a 404.
TEST(Server, StoreFailuresTellTheirCause) {
  using Code = base::Error::Code;
  using Op = FakeStore::Op;
  const std::string valid = R"({"name":"n","trigger":"once"})";
  // As the SQLite store gives them: the whole message names the file, the
  // cause does not.
  const base::Error full =
      base::Error("update alarm: /home/u/.config/lumo/lumo.db: database or disk is full")
          .WithCause("database or disk is full");
  // Has no WithCause, so the answer must fall back to the bare "failed to ..." text and keep the
  // path out of the client's sight.
  const base::Error bare("write /home/u/.config/lumo/lumo.db: disk I/O error");
  const base::Error busy("database is locked", Code::Busy);
  // Carries a cause, yet the expected answer is only "database is damaged": for this code the
  // fixed text wins over the cause.
  const base::Error damaged =
      base::Error("/home/u/.config/lumo/lumo.db: file is not a database", Code::Damaged)
          .WithCause("file is not a database");
  // The column and the kind of fault stay out of the answer, which names just the alarm.
  const base::Error unreadable("alarm 7: column time holds an unreadable time text",
                               Code::Unreadable);
  struct Row {
    Op op;
    base::Error error;
    Call call;
    int status;
    std::string message;
  };
  // In the "+7" row the answer says "alarm 7", so the id is printed from the parsed number and not
  // from the path as sent. The PUT on an unreadable alarm sends a valid body and fails in the
  // look-up, before any update.
  const Row rows[] = {
      {Op::Create,
       full,
       {"POST", "/api/alarms", {}, valid},
       500,
       "failed to create alarm: database or disk is full"},
      {Op::Update,
       full,
       {"PUT", "/api/alarms/7", {}, "{}"},
       500,
       "failed to update alarm: database or disk is full"},
      {Op::Delete,
       full,
       {"DELETE", "/api/alarms/7"},
       500,
       "failed to delete alarm: database or disk is full"},
      {Op::Toggle,
       full,
       {"PATCH", "/api/alarms/7/toggle"},
       500,
       "failed to toggle alarm: database or disk is full"},
      {Op::List,
       full,
       {"GET", "/api/alarms"},
       500,
       "failed to list alarms: database or disk is full"},
      // Without a cause the message stays out: it names the file.
      {Op::Create, bare, {"POST", "/api/alarms", {}, valid}, 500, "failed to create alarm"},
      {Op::Update, bare, {"PUT", "/api/alarms/7", {}, "{}"}, 500, "failed to update alarm"},
      {Op::List, bare, {"GET", "/api/alarms"}, 500, "failed to list alarms"},
      // Another process kept the lock past the time limit.
      {Op::Create, busy, {"POST", "/api/alarms", {}, valid}, 503, "database is busy"},
      {Op::Update, busy, {"PUT", "/api/alarms/7", {}, "{}"}, 503, "database is busy"},
      {Op::Delete, busy, {"DELETE", "/api/alarms/7"}, 503, "database is busy"},
      {Op::Toggle, busy, {"PATCH", "/api/alarms/7/toggle"}, 503, "database is busy"},
      {Op::List, busy, {"GET", "/api/alarms"}, 503, "database is busy"},
      {Op::Get, busy, {"GET", "/api/alarms/7"}, 503, "database is busy"},
      // A damaged file serves reads only.
      {Op::Create, damaged, {"POST", "/api/alarms", {}, valid}, 503, "database is damaged"},
      {Op::Update, damaged, {"PUT", "/api/alarms/7", {}, "{}"}, 503, "database is damaged"},
      {Op::Delete, damaged, {"DELETE", "/api/alarms/7"}, 503, "database is damaged"},
      {Op::Toggle, damaged, {"PATCH", "/api/alarms/7/toggle"}, 503, "database is damaged"},
      // A row that is there but cannot be read is no missing alarm.
      {Op::Get, unreadable, {"GET", "/api/alarms/7"}, 500, "alarm 7 could not be read"},
      {Op::Get, unreadable, {"GET", "/api/alarms/+7"}, 500, "alarm 7 could not be read"},
      {Op::Get, unreadable, {"PUT", "/api/alarms/7", {}, "{}"}, 500, "alarm 7 could not be read"},
      {Op::Get, bare, {"GET", "/api/alarms/7"}, 404, "alarm not found"},
  };
  for (const auto& row : rows) {
    // The error's message is part of the label because the same method and path come back with
    // different errors; "POST /api/alarms" alone would fit four rows.
    const std::string what = row.call.method + " " + row.call.path + ": " + row.error.message();
    FakeStore store;
    // The id has to match the paths in the rows: a change to any other alarm would end in a 404
    // before it reached the failing operation.
    store.Put(sample(7, "seven", "07:00"));
    store.FailWith(row.op, row.error);
    int notified = 0;
    auto s = Server::New(store, "", [&](const db::Change&) { ++notified; });
    Answer a = run(*s, row.call);
    EXPECT_EQ(a.status, row.status) << what;
    EXPECT_EQ(a.body, errorBody(row.message)) << what;
    EXPECT_EQ(*a.Header("Content-Type"), "application/json") << what;
    EXPECT_EQ(notified, 0) << what;
  }
  // The count before a create is a store call like the others.
  struct CountFails : FakeStore {
    // The error has a code but no separate cause, and its message starts with "count: ". The
    // answer must be chosen by the code, since none of that message may appear in it.
    base::Result<size_t> CountAlarms() override {
      return base::Fail(base::Error("count: database is locked", base::Error::Code::Busy));
    }
  } counting;
  auto s = Server::New(counting, "", nullptr);
  Answer a = run(*s, {"POST", "/api/alarms", {}, valid});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, errorBody("database is busy"));
  // Nothing was stored, so the failed count stopped the request before the create.
  EXPECT_TRUE(counting.Alarms().empty());
}

// Three stores play three situations: a listing is kept and the lock is held, nothing is kept but
// waiting helps, and nothing is kept and waiting fails too. Only the last may end in a 503.
TEST(Server, AListingWhileAnotherProcessHoldsTheLockIsTheKeptOne) {
  // A store that tells its version, moved by every write of this process or
  // (by hand) of another.
  struct Versioned : FakeStore {
    // Stands for the writes of other processes. Raising it by hand makes the kept listing out of
    // date without any call on this store.
    std::atomic<int64_t> others{0};
    std::optional<db::StoreVersion> Version() override {
      return db::StoreVersion{static_cast<int64_t>(Calls().size()), others.load()};
    }
  };
  Versioned store;
  store.Put(sample(1, "one", "07:00"));
  auto s = Server::New(store, "", nullptr);
  // Fills the kept listing while others is 0; the next requests are judged against this body.
  Answer first = run(*s, {"GET", "/api/alarms"});
  ASSERT_EQ(first.status, 200);

  // Another process wrote, and holds the lock now.
  store.others = 1;
  // Breaks only the listing that does not wait. The waiting one would still succeed, which is why
  // the count of waiting listings below can prove that it was not tried.
  store.FailTryList(base::Error("database is locked", base::Error::Code::Busy));
  // The version has moved, so the server cannot take the kept rows as current and has to try the
  // store. The refusal makes it answer with the old rows instead of an error.
  Answer held = run(*s, {"GET", "/api/alarms"});
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, first.body);
  EXPECT_EQ(store.WaitingListings(), 0);  // answered without waiting for the lock

  // Once it lets go, the listing is read again.
  store.HealAll();
  // The kept listing dates from others at 0 and others is still 1, so a new read is due now that
  // the store answers again.
  store.Put(sample(2, "two", "08:00"));
  Answer after = run(*s, {"GET", "/api/alarms"});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("\"two\""), std::string::npos);

  // With nothing kept, the listing waits as writes do, and says why it failed.
  Versioned fresh;
  fresh.FailTryList(base::Error("database is locked", base::Error::Code::Busy));
  auto f = Server::New(fresh, "", nullptr);
  // The quick attempt is refused and there is nothing to fall back on, so the server goes on to
  // the waiting listing, which succeeds and is kept.
  EXPECT_EQ(run(*f, {"GET", "/api/alarms"}).status, 200);
  EXPECT_EQ(fresh.WaitingListings(), 1);
  // From here both kinds of listing fail, so a 200 can come only from what the server kept.
  fresh.FailWith(FakeStore::Op::List, base::Error("database is locked", base::Error::Code::Busy));
  Answer busy = run(*f, {"GET", "/api/alarms"});
  EXPECT_EQ(busy.status, 200);  // the one kept by the waiting listing
  Versioned none;
  none.FailTryList(base::Error("database is locked", base::Error::Code::Busy));
  // Both ways are shut before the first request, so this server never gets a listing to keep.
  none.FailWith(FakeStore::Op::List, base::Error("database is locked", base::Error::Code::Busy));
  auto n = Server::New(none, "", nullptr);
  Answer refused = run(*n, {"GET", "/api/alarms"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, errorBody("database is busy"));
}

// A known path with an unrouted method is a 405 that lists what the path does take, even for
// TRACE, which none of these paths routes. HEAD appears wherever GET does, since it is answered by
// the same route.
TEST(Server, AllowNamesTheRoutedMethods) {
  FakeStore store;
  auto s = Server::New(store, "", nullptr);
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"DELETE", "/api/alarms", "GET, HEAD, POST"},
      {"POST", "/api/alarms/1", "GET, HEAD, PUT, DELETE"},
      {"PUT", "/api/alarms/1/toggle", "PATCH"},
      {"TRACE", "/api/alarms", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    Answer a = run(*s, {c.method, c.path});
    EXPECT_EQ(a.status, 405) << c.method << " " << c.path;
    ASSERT_NE(a.Header("Allow"), nullptr);
    EXPECT_EQ(*a.Header("Allow"), c.allow);
  }
}

// Alarms go in as 2, 1, 3 and must come out as 3, 1, 2. Ids 1 and 2 share the time 07:00, so the
// name decides, by bytes: "Z" (0x5A) comes before "b" (0x62), where an order that ignored case
// would swap them.
TEST(Server, ListWireFormIsExact) {
  FakeStore store;
  auto b = sample(2, "b&<>", "07:00");
  // 1.5 seconds after 22:13:20 is 22:13:21.5, which the listing must write as 22:13:21Z: the
  // fraction is cut off, not rounded up.
  b.LastTriggered = b.CreatedAt + std::chrono::milliseconds(1500);
  store.Put(b);
  store.Put(sample(1, "Zed", "07:00"));
  store.Put(sample(3, "early", ""));
  auto s = Server::New(store, "", nullptr);
  Answer a = run(*s, {"GET", "/api/alarms"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(*a.Header("Content-Type"), "application/json");
  const std::string common = R"("description":"desc",)";
  const std::string stamps =
      R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z",)";
  EXPECT_EQ(
      a.body,
      "["
      R"({"id":3,"name":"early",)" +
          common + R"("time":"","trigger":"once","sound_path":"default","enabled":true,)" + stamps +
          R"("last_triggered":null,"snooze_count":0},)"
          R"({"id":1,"name":"Zed",)" +
          common + R"("time":"07:00","trigger":"once","sound_path":"default","enabled":true,)" +
          stamps +
          R"("last_triggered":null,"snooze_count":0},)"
          R"({"id":2,"name":"b\u0026\u003c\u003e",)" +
          common + R"("time":"07:00","trigger":"once","sound_path":"default","enabled":true,)" +
          stamps + R"("last_triggered":"2023-11-14T22:13:21Z","snooze_count":0}])" + "\n");
  // A JSON reader gets the name back as it was.
  EXPECT_EQ(json::parse(a.body)[2]["name"], "b&<>");

  FakeStore empty;
  auto e = Server::New(empty, "", nullptr);
  // No alarms is an empty array, not null, so a client can loop over the answer without a special
  // case.
  EXPECT_EQ(run(*e, {"GET", "/api/alarms"}).body, "[]\n");
  // HEAD is answered as GET (the transport leaves the body out).
  EXPECT_EQ(run(*e, {"HEAD", "/api/alarms"}).status, 200);
}

// After the scheme exactly one space is expected, and all that follows is compared as the
// password. A second space, a trailing space or a tab therefore fails, as do a password cut short
// and one with a letter too many.
TEST(Server, BearerPassword) {
  FakeStore store;
  auto s = Server::New(store, "s3cret", nullptr);
  struct Case {
    std::optional<std::string> auth;
    int status;
  } cases[] = {
      // The scheme has no case; the password has.
      {"Bearer s3cret", 200},  {"bearer s3cret", 200},
      {"BEARER s3cret", 200},  {"bEaReR s3cret", 200},
      {"Bearer S3CRET", 401},  {"bearer S3cret", 401},
      {std::nullopt, 401},     {"", 401},
      {"Bearer  s3cret", 401}, {"Bearer s3cret ", 401},
      {"Bearer\ts3cret", 401}, {"Bearer s3cre", 401},
      {"Bearer s3crett", 401}, {"Bearer", 401},
      {"bearer", 401},         {"Bearer ", 401},
      {"Bearers3cret", 401},   {"Basic s3cret", 401},
      {"s3cret", 401},
  };
  for (const auto& c : cases) {
    Answer a = run(*s, {"GET", "/api/alarms", c.auth});
    EXPECT_EQ(a.status, c.status) << (c.auth ? *c.auth : "(none)");
    // A 401 needs the CORS headers as well, or a page from another origin could not read why it
    // was refused.
    expectCORS(a, c.auth.value_or("(none)"));
    if (c.status == 401) {
      EXPECT_EQ(a.body, errorBody("invalid or missing authorization"));
    }
  }
  // The password is checked before routing, and OPTIONS before the password.
  EXPECT_EQ(run(*s, {"GET", "/nowhere"}).status, 401);
  EXPECT_EQ(run(*s, {"OPTIONS", "/api/alarms"}).status, 204);

  auto open = Server::New(store, "", nullptr);
  EXPECT_EQ(run(*open, {"GET", "/api/alarms"}).status, 200);
  EXPECT_EQ(run(*open, {"GET", "/api/alarms", "Bearer whatever"}).status, 200);
}

// Checks what a create fills in and that the notifier runs once for each create, after the alarm
// is in the store.
TEST(Server, CreateDefaultsAndNotifier) {
  FakeStore store;
  int notified = 0;
  bool sawAlarmWhenNotified = false;
  // Looks into the store from inside the callback, so a notifier called before the write would
  // find it empty. Only the first case can show that: the cases share one store, and later ones
  // find the earlier alarms there.
  auto s = Server::New(store, "", [&](const db::Change&) {
    ++notified;
    sawAlarmWhenNotified = store.ListAlarms()->size() > 0;
  });
  // An explicit null for enabled counts as not sent and gives true, while false is kept. The
  // trigger "not cron" is accepted with a 201, so a create does not check that a trigger can be
  // parsed.
  struct Case {
    std::string body;
    bool enabled;
    std::string sound;
  } cases[] = {
      {R"({"name":"a","trigger":"once"})", true, "default"},
      {R"({"name":"a","trigger":"once","enabled":null,"sound_path":""})", true, "default"},
      {R"({"name":"a","trigger":"not cron","enabled":false,"sound_path":"/x.wav"})", false,
       "/x.wav"},
  };
  for (const auto& c : cases) {
    int before = notified;
    Answer a = run(*s, {"POST", "/api/alarms", {}, c.body});
    ASSERT_EQ(a.status, 201) << c.body << a.body;
    auto got = json::parse(a.body);
    EXPECT_EQ(got["enabled"], c.enabled) << c.body;
    EXPECT_EQ(got["sound_path"], c.sound) << c.body;
    EXPECT_TRUE(got["last_triggered"].is_null());
    EXPECT_EQ(notified, before + 1);
    EXPECT_TRUE(sawAlarmWhenNotified);
  }
  // Reads never notify.
  run(*s, {"GET", "/api/alarms"});
  run(*s, {"GET", "/api/alarms/1"});
  // Three creates make three calls, so the two reads before this line added none.
  EXPECT_EQ(notified, 3);
}

TEST(Server, UpdateMergesOnlyWhatWasSent) {
  FakeStore store;
  store.Put(sample(1, "one", "07:00"));
  int notified = 0;
  auto s = Server::New(store, "", [&](const db::Change&) { ++notified; });

  // An update that names no field is still a write: the stamp moves and the notifier is told.
  Answer a = run(*s, {"PUT", "/api/alarms/1", {}, "{}"});
  ASSERT_EQ(a.status, 200);
  auto got = json::parse(a.body);
  EXPECT_EQ(got["name"], "one");
  EXPECT_EQ(got["description"], "desc");
  EXPECT_EQ(got["enabled"], true);
  EXPECT_NE(got["updated_at"], got["created_at"]);  // the store stamped the write
  EXPECT_EQ(notified, 1);

  // "+1" is read as id 1. The body names five fields, but only name and enabled are expected to
  // change; description, time and sound_path keep their stored values.
  a = run(*s, {"PUT",
               "/api/alarms/+1",
               {},
               R"({"name":"two","description":"","time":"","sound_path":"","enabled":false})"});
  ASSERT_EQ(a.status, 200);
  got = json::parse(a.body);
  EXPECT_EQ(got["name"], "two");
  EXPECT_EQ(got["description"], "desc");
  EXPECT_EQ(got["time"], "07:00");
  EXPECT_EQ(got["sound_path"], "default");
  EXPECT_EQ(got["trigger"], "once");
  // False must not be mistaken for a field that was left out.
  EXPECT_EQ(got["enabled"], false);
  EXPECT_EQ(notified, 2);
}

TEST(Server, ToggleTwiceAndDeleteTwice) {
  FakeStore store;
  store.Put(sample(1, "one", "07:00"));
  int notified = 0;
  auto s = Server::New(store, "", [&](const db::Change&) { ++notified; });
  EXPECT_EQ(json::parse(run(*s, {"PATCH", "/api/alarms/1/toggle"}).body)["enabled"], false);
  EXPECT_EQ(json::parse(run(*s, {"PATCH", "/api/alarms/1/toggle"}).body)["enabled"], true);
  Answer d = run(*s, {"DELETE", "/api/alarms/1"});
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(d.body, "");
  EXPECT_EQ(d.Header("Content-Type"), nullptr);
  // Deleting is not silently repeatable: the second request finds no alarm and says so.
  EXPECT_EQ(run(*s, {"DELETE", "/api/alarms/1"}).status, 404);
  // Two toggles and one delete; the refused delete does not count.
  EXPECT_EQ(notified, 3);
}

// The toggle's answer is the alarm as the toggle left it, not a second read
// that a failing (or racing) look-up could turn into a 404.
TEST(Server, ToggleAnswersWithoutReadingAgain) {
  FakeStore store;
  store.Put(sample(1, "one", "07:00"));
  // Lets one look-up through and fails the later ones. If the toggle read the alarm again for its
  // answer, that second read would fail here.
  store.Fail(FakeStore::Op::Get, "get broke later", -1, 1);
  auto s = Server::New(store, "", [](const db::Change&) {});
  Answer a = run(*s, {"PATCH", "/api/alarms/1/toggle"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["enabled"], false);
}

// Overlapping listings share one store read, but never one older than the
// request: every answer holds every alarm whose creation ended before it.
TEST(Server, OverlappingListingsMissNoEarlierChange) {
  FakeStore store;
  auto s = Server::New(store, "", nullptr);
  // Raised only after a create has been answered. Counting earlier would let a reader expect an
  // alarm still being written and report a stale answer that is none.
  std::atomic<int> created{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // Must be read before the request is sent. Alarms created meanwhile may or may not be in
        // the answer, but these must be: with 5 counted here, a listing of 5 or more is fine and
        // one of 4 is stale.
        int before = created;
        Answer a = run(*s, {"GET", "/api/alarms"});
        if (a.status != 200) {
          ++failed;
          continue;
        }
        // Comparing sizes is enough because nothing is deleted during the test, so the number of
        // alarms only grows.
        if (static_cast<int>(json::parse(a.body).size()) < before) ++stale;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(run(*s, {"POST", "/api/alarms", {}, R"({"name":"n","trigger":"once"})"}).status, 201);
    ++created;
  }
  stop = true;
  // The readers must be done before the counters are judged, or a late answer could go unseen.
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(failed, 0);
}

// The same roads on the SQLite store.
TEST(Server, OnTheSQLiteStore) {
  // Declared first and so destroyed last, after the server and the store that has its file open in
  // this directory.
  apitest::TempDir dir;
  auto store = db::Store::OpenPath(dir.path() / "lumo.db", date::locate_zone("Europe/Berlin"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  std::vector<db::Change> told;
  // Keeps the changes themselves and not just a count, so the end of the test can compare their
  // kind, id and order.
  auto s = Server::New(**store, "", [&](const db::Change& c) { told.push_back(c); });

  EXPECT_EQ(run(*s, {"GET", "/api/alarms"}).body, "[]\n");
  Answer c = run(*s, {"POST",
                      "/api/alarms",
                      {},
                      R"({"name":"b","description":"x","time":"08:00","trigger":"0 8 * * *"})"});
  ASSERT_EQ(c.status, 201) << c.body;
  auto created = json::parse(c.body);
  int64_t id = created["id"];
  EXPECT_EQ(created["snooze_count"], 0);
  EXPECT_TRUE(created["last_triggered"].is_null());
  auto createdAt = ParseTimeText(created["created_at"].get<std::string>());
  ASSERT_TRUE(createdAt.has_value());
  // Berlin is one or two hours ahead of UTC, so a local time written as if it were UTC would miss
  // this margin by far. The minute allows for a slow run.
  EXPECT_LT(std::chrono::abs(*createdAt - std::chrono::system_clock::now()),
            std::chrono::minutes(1));
  Answer second =
      run(*s, {"POST", "/api/alarms", {}, R"({"name":"A","time":"08:00","trigger":"once"})"});
  ASSERT_EQ(second.status, 201);
  const int64_t secondId = json::parse(second.body)["id"];

  auto list = json::parse(run(*s, {"GET", "/api/alarms"}).body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "A");  // same time: byte order of names

  std::string path = "/api/alarms/" + std::to_string(id);
  Answer u = run(*s, {"PUT", path, {}, R"({"description":"","enabled":false})"});
  ASSERT_EQ(u.status, 200);
  auto updated = json::parse(u.body);
  EXPECT_EQ(updated["description"], "x");
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(updated["created_at"], created["created_at"]);

  // The update above left the alarm disabled, so the toggle enables it; the GET that follows
  // confirms that the stored row changed and not only the answer.
  EXPECT_EQ(json::parse(run(*s, {"PATCH", path + "/toggle"}).body)["enabled"], true);
  EXPECT_EQ(json::parse(run(*s, {"GET", path}).body)["enabled"], true);
  EXPECT_EQ(run(*s, {"DELETE", path}).status, 204);
  EXPECT_EQ(run(*s, {"GET", path}).status, 404);
  EXPECT_EQ(run(*s, {"DELETE", path}).status, 404);
  // Each write told what it changed; the refused ones told nothing.
  using db::Change;
  // A toggle is told as an update, hence two of them for the first id: one from the PUT, one from
  // the PATCH. The second DELETE was refused and leaves no entry.
  const std::vector<Change> want{Change::Created(id), Change::Created(secondId),
                                 Change::Updated(id), Change::Updated(id), Change::Deleted(id)};
  EXPECT_EQ(told, want);
}

}  // namespace
}  // namespace api
