// The server on a real socket: exact bytes on the wire, refusals made by the
// transport, keep-alive, slow and idle clients, binding and descriptors.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/http_listener.hpp"
#include "api_test_util.hpp"

namespace api {
namespace {

using namespace apitest;

const std::string kCORS =
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Origin: *\r\n";

db::Alarm stored(int64_t id, std::string name) {
  db::Alarm a;
  a.ID = id;
  a.Name = std::move(name);
  a.Time = "06:30";
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = true;
  a.CreatedAt = a.UpdatedAt = db::TimePoint{} + std::chrono::seconds(86400);
  return a;
}

void expectCORS(const std::string& answer) {
  EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Origin"), "*") << answer;
  EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Methods"),
            "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

class HttpTest : public ::testing::Test {
 protected:
  FakeStore store;
  std::atomic<int> notified{0};  // counted on the connection threads
  std::unique_ptr<Server> server =
      Server::New(store, "", [this](const db::Change&) { ++notified; });
};

TEST_F(HttpTest, AnswersAreExactOnTheWire) {
  store.Put(stored(1, "a<b"));
  Served s(*server);
  std::string got = Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string body =
      R"([{"id":1,"name":"a\u003cb","description":"","time":"06:30","trigger":"once",)"
      R"("sound_path":"default","enabled":true,"created_at":"1970-01-02T00:00:00Z",)"
      R"("updated_at":"1970-01-02T00:00:00Z","last_triggered":null,"snooze_count":0}])"
      "\n";
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n" + kCORS + "Content-Length: " + std::to_string(body.size()) +
                     "\r\n"
                     "Content-Type: application/json\r\n"
                     "Keep-Alive: timeout=120, max=2147483647\r\n"
                     "\r\n" +
                     body);

  // Compression and ranges asked for by a client leave the JSON as it is.
  got = Exchange(s.port(),
                 "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, "
                 "br\r\nRange: bytes=0-3\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_EQ(BodyOf(got), body);

  // Without Content-Length a request has no body: nothing is waited for.
  got = Exchange(s.port(), "PATCH /api/alarms/1/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 200);
  got = Exchange(s.port(), "POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(BodyOf(got), "{\"error\":\"invalid JSON\"}\n");
  got = Exchange(s.port(),
                 "POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                 "Content-Type: multipart/form-data; boundary=x\r\n\r\n"
                 "5\r\n{\"nam\r\n18\r\ne\":\"c\",\"trigger\":\"once\"}\r\n0\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 201) << got;
  got = Exchange(s.port(),
                 "DELETE /api/alarms/2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(StatusOf(got), 204);
  EXPECT_EQ(notified, 3);

  got = Exchange(s.port(), "DELETE /api/alarms/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 204 No Content\r\n")) << got;
  EXPECT_EQ(HeaderOf(got, "Content-Type"), std::nullopt);
  EXPECT_EQ(BodyOf(got), "");
  expectCORS(got);
  EXPECT_EQ(notified, 4);

  got = Exchange(s.port(), "PATCH /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 405);
  EXPECT_EQ(HeaderOf(got, "Allow"), "GET, HEAD, POST");
  EXPECT_EQ(BodyOf(got), "Method Not Allowed");
  EXPECT_EQ(HeaderOf(got, "Content-Length"), "18");
  expectCORS(got);

  got = Exchange(s.port(), "CONNECT /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 405);

  // Routing works on the path as sent: an escaped slash separates nothing.
  got = Exchange(s.port(), "GET /api/alarms%2F1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 404);
  EXPECT_EQ(BodyOf(got), "404 page not found");

  got = Exchange(s.port(), "GET /other?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 404);
  EXPECT_EQ(BodyOf(got), "404 page not found");
  EXPECT_EQ(HeaderOf(got, "Content-Length"), "18");
  expectCORS(got);

  // HEAD: the headers of GET without the body.
  Conn head(s.port());
  ASSERT_TRUE(
      head.Send("HEAD /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(head.ClosedByPeer());
  EXPECT_TRUE(head.Received().starts_with("HTTP/1.1 200 OK\r\n")) << head.Received();
  EXPECT_TRUE(head.Received().ends_with("\r\n\r\n"));
}

TEST_F(HttpTest, BearerOverTheWire) {
  auto locked = Server::New(store, "secret", nullptr);
  Served s(*locked);
  auto ask = [&](std::string header) {
    return StatusOf(
        Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n"));
  };
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Authorization: Bearer secret\r\n", 200},
      {"authorization: Bearer secret\r\n", 200},  // header names have no case
      {"Authorization:Bearer secret\r\n", 200},
      {"Authorization: \t Bearer secret\r\n", 200},  // blanks before a value are not part of it
      {"", 401},
      {"Authorization:\r\n", 401},
      {"Authorization: bearer secret\r\n", 200},  // nor has the scheme
      {"Authorization: BEARER secret\r\n", 200},
      {"Authorization: Bearer SECRET\r\n", 401},
      {"Authorization: Bearer  secret\r\n", 401},
      {"Authorization: Bearer secret \r\n", 401},  // a blank after the password is kept
      {"Authorization: Bearer secret\t\r\n", 401},
      // Checked as sent, never percent-decoded.
      {"Authorization: Bearer%20secret\r\n", 401},
      {"Authorization: %42earer secret\r\n", 401},
      {"Authorization: Bearer se%63ret\r\n", 401},
      {"Authorization: Bearer secre%74\r\n", 401},
      // Two headers are refused, whichever would let the request in.
      {"Authorization: Bearer no\r\nAuthorization: Bearer secret\r\n", 400},
      {"Authorization:\r\nAuthorization: Bearer secret\r\n", 400},
      {"Authorization: Bearer secret\r\nAuthorization: Bearer secret\r\n", 400},
      // A line that does not end in CRLF makes the whole head malformed.
      {"Authorization: Bearer secret\nX: y\r\n", 400},
      {"X-Authorization: Bearer secret\r\n", 401},
      // A blank before the colon is malformed too, not another name.
      {"X-Authorization: Bearer secret\r\nAuthorization : Bearer secret\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.headers), c.status) << c.headers;

  // A password with a percent sign in it can log in, as it is.
  auto percent = Server::New(store, "p%41ss", nullptr);
  Served p(*percent);
  auto askP = [&](std::string value) {
    return StatusOf(Exchange(
        p.port(),
        "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + value + "\r\n\r\n"));
  };
  EXPECT_EQ(askP("Bearer p%41ss"), 200);
  EXPECT_EQ(askP("Bearer pAss"), 401);

  // The header of each request of a kept-alive connection is its own.
  Conn c(s.port());
  ASSERT_TRUE(c.Send(
      "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n\r\n"
      "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n\r\n"));
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 401);
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);

  std::string got = Exchange(s.port(), "OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 204);
  expectCORS(got);
  got = Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(BodyOf(got), "{\"error\":\"invalid or missing authorization\"}\n");
  expectCORS(got);
}

TEST_F(HttpTest, BodyOverOneMebibyteIsRefusedAndChangesNothing) {
  Served s(*server);
  std::string json = R"({"name":"n","trigger":"once"})";
  // Exactly the limit is accepted.
  std::string fits = json + std::string(kMaxBodyBytes - json.size(), ' ');
  std::string got =
      Exchange(s.port(), "POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(fits.size()) + "\r\n\r\n" + fits);
  EXPECT_EQ(StatusOf(got), 201);

  std::string big = fits + " ";
  for (std::string framing :
       std::vector<std::string>{"Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
                                "Transfer-Encoding: chunked\r\n\r\n" +
                                    fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n"}) {
    got = Exchange(s.port(), "POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing);
    EXPECT_EQ(StatusOf(got), 413);
    EXPECT_EQ(BodyOf(got), "{\"error\":\"request body too large\"}\n");
    EXPECT_EQ(HeaderOf(got, "Content-Type"), "application/json");
    expectCORS(got);
  }
  EXPECT_EQ(store.ListAlarms()->size(), 1u);
  EXPECT_EQ(notified, 1);
}

TEST_F(HttpTest, BadRequestsGetAnAnswerAndTheServerGoesOn) {
  Served s(*server);
  const std::string cases[] = {
      "garbage\r\n\r\n",
      "GET\r\n\r\n",
      "GET /api/alarms HTTP/9.9\r\n\r\n",
      "FOO /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(100'000, 'a') + "\r\n\r\n",
      "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: nope\r\n\r\n",
      "POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("\0\xff\r\n\r\n", 6),
  };
  for (const auto& req : cases) {
    Conn c(s.port());
    ASSERT_TRUE(c.Send(req));
    std::string got = c.ReadAnswer();
    // Either a 4xx answer with the CORS headers, or the connection closed.
    if (!got.empty()) {
      EXPECT_GE(StatusOf(got), 400) << req.substr(0, 60);
      EXPECT_LT(StatusOf(got), 500) << req.substr(0, 60);
      expectCORS(got);
    } else {
      EXPECT_TRUE(c.ClosedByPeer()) << req.substr(0, 60);
    }
  }
  // Many small headers that add up past the budget end the connection.
  Conn many(s.port());
  std::string req = "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 5000; ++i) req += "X-" + std::to_string(i) + ": yyyyyyyyyyyyyyyy\r\n";
  many.Send(req + "\r\n");
  std::string got = many.ReadAnswer();
  EXPECT_TRUE(got.empty() || StatusOf(got) == 400) << got.substr(0, 100);

  EXPECT_EQ(StatusOf(Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
            200);
}

TEST_F(HttpTest, KeepAliveAndPipelining) {
  Served s(*server);
  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);
  ASSERT_TRUE(
      c.Send("POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 29\r\n\r\n"
             R"({"name":"n","trigger":"once"})"
             "GET /api/alarms/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 201);
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);
  // An unread body on a refused request would be taken for the next request,
  // so such a connection is closed after the answer.
  auto locked = Server::New(store, "pw", nullptr);
  Served l(*locked);
  Conn d(l.port());
  ASSERT_TRUE(
      d.Send("CONNECT /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(StatusOf(d.ReadAnswer()), 401);
  EXPECT_TRUE(d.ClosedByPeer());
}

TEST_F(HttpTest, NotifierRunsBeforeTheAnswerIsWritten) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  bool once = false;
  auto blocking = Server::New(store, "", [&](const db::Change&) {
    if (std::exchange(once, true)) return;
    entered.set_value();
    releaseFuture.wait();
  });
  Served s(*blocking);
  Conn c(s.port());
  ASSERT_TRUE(
      c.Send("POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 29\r\n\r\n"
             R"({"name":"n","trigger":"once"})"));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(store.ListAlarms()->size(), 1u);  // the change is made
  pollfd p{c.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // and nothing has been written yet
  release.set_value();
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 201);
}

TEST_F(HttpTest, IdleAndSlowClientsDoNotStarveOthers) {
  Served s(*server);
  std::vector<Conn> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(s.port());
    ASSERT_TRUE(idle.back().ok());
  }
  // Half of them also kept alive after a request.
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(idle[i].Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(StatusOf(idle[i].ReadAnswer()), 200);
  }
  Conn slow(s.port());
  ASSERT_TRUE(
      slow.Send("POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 29\r\n\r\n{\"na"));
  EXPECT_TRUE(WaitUntil([&] { return s.listener().OpenConnections() >= 201; }));
  // The test only bounds its own wait; the answer comes at once in practice.
  EXPECT_EQ(StatusOf(Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
            200);
  ASSERT_TRUE(slow.Send(R"(me":"n","trigger":"once"})"));
  EXPECT_EQ(StatusOf(slow.ReadAnswer()), 201);
}

TEST_F(HttpTest, ConnectionsBeyondTheCapWaitForAThread) {
  ServeOptions o;
  o.maxConnections = 2;
  Served s(*server, o);
  Conn a(s.port()), b(s.port());
  ASSERT_TRUE(a.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(a.ReadAnswer()), 200);
  EXPECT_EQ(StatusOf(b.ReadAnswer()), 200);
  Conn third(s.port());
  ASSERT_TRUE(
      third.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ::shutdown(a.fd(), SHUT_RDWR);  // frees a thread for the waiting connection
  EXPECT_EQ(StatusOf(third.ReadAnswer()), 200);
}

TEST_F(HttpTest, IdleConnectionsAreClosedAfterTheIdleTime) {
  ServeOptions o;
  o.idleTimeout = 4s;
  o.ioTimeout = 1s;
  Served s(*server, o);
  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);
  // Past the I/O time of the answer, but within the idle time: still served.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);
  EXPECT_TRUE(c.ClosedByPeer(10s));
}

TEST_F(HttpTest, SecondListenerFindsThePortTakenAndRestartRebinds) {
  int port;
  {
    Served first(*server);
    port = first.port();
    EXPECT_EQ(StatusOf(Exchange(port, "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 200);
    ServeOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    auto second = HttpListener::Bind(*server, o);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(),
              fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));
  }
  // The closed connection lingers in TIME_WAIT; the port binds again anyway.
  ServeOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  auto again = HttpListener::Bind(*server, o);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(HttpTest, IPv6ListenerTakesIPv4Too) {
  // An IPv4-mapped address binds only on an IPv6 socket that takes IPv4 as
  // well, as the wildcard "::" must; this one stays on loopback.
  ServeOptions o;
  o.host = "::ffff:127.0.0.1";
  o.port = 0;
  auto l = HttpListener::Bind(*server, o);
  if (!l && ::access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 here";
  ASSERT_TRUE(l.has_value()) << l.error().message();
  HttpListener& listener = **l;
  std::thread run([&] { (void)listener.Run(); });
  int port = listener.Port();
  EXPECT_EQ(StatusOf(Exchange(port, "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 200);

  // The IPv4 port is held by it: a second instance finds it taken.
  ServeOptions v4;
  v4.host = "127.0.0.1";
  v4.port = port;
  auto second = HttpListener::Bind(*server, v4);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));
  o.port = port;
  auto third = HttpListener::Bind(*server, o);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(),
            fmt::format("listen tcp ::ffff:127.0.0.1:{}: bind: Address already in use", port));
  listener.Stop();
  run.join();
}

TEST_F(HttpTest, ListingThatThrowsDoesNotStallLaterListings) {
  // A store whose first listing throws once a second listing has come in.
  struct ThrowingStore : FakeStore {
    std::promise<void> entered, release;
    std::atomic<int> calls{0};
    base::Result<std::vector<db::Alarm>> ListAlarms() override {
      if (calls++ == 0) {
        entered.set_value();
        release.get_future().wait();
        throw std::runtime_error("list threw");
      }
      return FakeStore::ListAlarms();
    }
  } throwing;
  throwing.Put(stored(1, "a"));
  auto s = Server::New(throwing, "", nullptr);
  Served served(*s);
  Conn first(served.port()), second(served.port());
  ASSERT_TRUE(first.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(throwing.entered.get_future().wait_for(10s), std::future_status::ready);
  // The second one overlaps the first (it waits for the listing, or comes in
  // just after it; either way it must be answered).
  ASSERT_TRUE(second.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(WaitUntil([&] { return served.listener().OpenConnections() >= 2; }));
  throwing.release.set_value();

  std::string got = first.ReadAnswer();
  EXPECT_EQ(StatusOf(got), 500) << got;
  expectCORS(got);
  got = second.ReadAnswer();
  EXPECT_EQ(StatusOf(got), 200) << got;
  EXPECT_NE(BodyOf(got).find("\"name\":\"a\""), std::string::npos);
  EXPECT_EQ(
      StatusOf(Exchange(served.port(), "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
      200);
}

TEST_F(HttpTest, StartServerThreadReportsOnStandardError) {
  // Standard error goes to a file for the length of the test.
  TempDir dir;
  auto file = dir.path() / "stderr";
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  auto text = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The serving thread outlives the test, so its store does too.
  static auto* forever = new FakeStore;
  Served taken(*server);
  ServeOptions o;
  o.host = "127.0.0.1";
  o.port = taken.port();
  StartServerThread(*forever, "", nullptr, o);
  std::string want = fmt::format(
      "API server listening on 127.0.0.1:{0}\n"
      "API server error: listen tcp 127.0.0.1:{0}: bind: Address already in use\n",
      o.port);
  bool reported = WaitUntil([&] { return text() == want; });

  // A free port: the thread serves for the rest of the process.
  int freePort;
  {
    Served probe(*server);
    freePort = probe.port();
  }
  o.port = freePort;
  StartServerThread(*forever, "", nullptr, o);
  bool serving = WaitUntil([&] {
    return StatusOf(Exchange(freePort, "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) ==
           200;
  });
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(reported) << text();
  EXPECT_TRUE(serving);
}

TEST_F(HttpTest, SocketsCloseOnExec) {
  Served s(*server);
  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(StatusOf(c.ReadAnswer()), 200);
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
  }
  EXPECT_GE(sockets, 3);  // the listener, the accepted one and ours
}

}  // namespace
}  // namespace api

namespace api {
namespace {

// A large kept listing goes out from its file: the same bytes as from memory,
// on a kept-alive connection, and none after the head of a HEAD request.
TEST(HttpKept, ALargeListingFromItsFileIsExact) {
  struct Quick : FakeStore {
    std::optional<db::StoreVersion> Version() override { return db::StoreVersion{0, 1}; }
    std::optional<db::StoreVersion> QuickVersion() override { return db::StoreVersion{0, 1}; }
  } store;
  for (int i = 1; i <= 400; ++i) store.Put(stored(i, "alarm " + std::to_string(i)));
  auto server = Server::New(store, "", nullptr);
  const std::string want = server->Handle({"GET", "/api/alarms"}).body;
  ASSERT_GT(want.size(), 64u << 10);
  Served s(*server);
  Conn c(s.port());
  ASSERT_TRUE(c.ok());
  // The first is read from the store, the next ones are the kept listing.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string got = c.ReadAnswer();
    EXPECT_EQ(StatusOf(got), 200) << i;
    EXPECT_EQ(BodyOf(got), want) << i;
  }
  ASSERT_TRUE(
      c.Send("HEAD /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n"
             "GET /api/alarms/1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.ClosedByPeer());
  const std::string& both = c.Received();
  const size_t headEnd = both.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = both.substr(0, headEnd + 4);
  EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(want.size()));
  const std::string one = both.substr(headEnd + 4);  // right after the head: no body came
  EXPECT_EQ(StatusOf(one), 200);

  // Peers that go before the body is through end their own connection only:
  // the sending raises no SIGPIPE to end the process.
  for (int i = 0; i < 20; ++i) {
    Conn gone(s.port());
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(gone.Send("GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const linger reset{1, 0};
    ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  EXPECT_EQ(BodyOf(Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n")),
            want);
  EXPECT_EQ(BodyOf(one), server->Handle({"GET", "/api/alarms/1"}).body);
}

}  // namespace
}  // namespace api
