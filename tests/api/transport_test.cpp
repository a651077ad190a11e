// The transport under pressure and at its edges: strict framing, time and
// descriptor limits, many connections at once, a store that hangs. All on
// 127.0.0.1, each bounded in count and time.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <future>

#include "api/http_listener.hpp"
#include "api_test_util.hpp"

namespace api {
namespace {

using namespace apitest;

const std::string kCreate = R"({"name":"n","trigger":"once"})";

class TransportTest : public ::testing::Test {
 protected:
  FakeStore store;
  std::unique_ptr<Server> server = Server::New(store, "", nullptr);
};

// How many more descriptors this process may open, leaving some to spare.
size_t spareDescriptors() {
  RaiseOpenFilesLimit();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  int probe = ::dup(0);
  size_t used = probe < 0 ? 0 : static_cast<size_t>(probe);
  if (probe >= 0) ::close(probe);
  return lim.rlim_cur > used + 256 ? lim.rlim_cur - used - 256 : 0;
}

TEST_F(TransportTest, FramingIsStrict) {
  Served s(*server);
  const std::string post = "POST /api/alarms HTTP/1.1\r\nHost: localhost\r\n";
  struct Row {
    std::string what, request;
    int status;
    bool closes;
  };
  const Row rows[] = {
      {"length and chunked",
       post + "Content-Length: 29\r\nTransfer-Encoding: chunked\r\n\r\n" + kCreate, 400, true},
      {"two lengths that differ",
       post + "Content-Length: 29\r\nContent-Length: 30\r\n\r\n" + kCreate, 400, true},
      // Beast would take these as one length; a proxy on the way might not.
      {"two equal lengths", post + "Content-Length: 29\r\nContent-Length: 29\r\n\r\n" + kCreate,
       400, true},
      {"a list of lengths", post + "Content-Length: 29, 29\r\n\r\n" + kCreate, 400, true},
      {"a list of one length", post + "Content-Length: 29,\r\n\r\n" + kCreate, 400, true},
      // Folded lines are refused, not unfolded, wherever they are.
      {"folded line", "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\nX-A: b\r\n c\r\n\r\n", 400,
       true},
      {"folded with a tab", "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\nX-A: b\r\n\tc\r\n\r\n",
       400, true},
      {"folded host", "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n evil.example\r\n\r\n", 400,
       true},
      {"folded length", post + "Content-Length:\r\n 29\r\n\r\n" + kCreate, 400, true},
      // The headers the local-only rule and the password read are read once.
      {"two origins",
       "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
       "Origin: http://localhost\r\n\r\n",
       400, true},
      {"two authorizations",
       "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer a\r\n"
       "Authorization: Bearer a\r\n\r\n",
       400, true},
      // Lines that end in a bare LF get an answer at once (the I/O time here
      // is 30 s, the answer's wait 10 s), not silence while the blank line of
      // CRLFs never comes.
      {"bare LF lines", "GET /api/alarms HTTP/1.1\nHost: localhost\n\n", 400, true},
      {"bare LF after the request line", "GET /api/alarms HTTP/1.1\nHost: localhost\r\n\r\n", 400,
       true},
      {"bare LF at the blank line", "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\n", 400, true},
      {"bare LF alone", "\n", 400, true},
      // A body may hold what it likes.
      {"bare LF in a body",
       post + "Content-Length: 30\r\n\r\n{\"name\":\"n\",\n\"trigger\":\"once\"}", 201, false},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400, true},
      {"length beyond 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 400,
       true},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", 400, true},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400, true},
      {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, true},
      {"unknown expectation", post + "Expect: 200-ok\r\nContent-Length: 29\r\n\r\n" + kCreate, 417,
       true},
      {"no host in 1.1", "GET /api/alarms HTTP/1.1\r\n\r\n", 400, true},
      {"two hosts", "GET /api/alarms HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"target over 8 KiB", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       true},
      {"target of 8 KiB", "GET /" + std::string(8191, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
       404, false},
      {"no host in 1.0", "GET /api/alarms HTTP/1.0\r\n\r\n", 200, true},
      {"absolute form", "GET http://localhost:9119/api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n",
       200, false},
      {"absolute form with a query",
       "GET http://127.0.0.1:9119/api/alarms?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, false},
      {"absolute form naming elsewhere",
       "GET http://evil.example/api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, false},
      {"escaped slash", "GET /api/alarms%2f1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, false},
      {"escaped id", "GET /api/alarms/%31 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, false},
  };
  for (const auto& row : rows) {
    Conn c(s.port());
    ASSERT_TRUE(c.Send(row.request)) << row.what;
    std::string got = c.ReadAnswer();
    EXPECT_EQ(StatusOf(got), row.status) << row.what << "\n" << got;
    EXPECT_EQ(HeaderOf(got, "Access-Control-Allow-Origin"), "*") << row.what;
    if (row.closes) {
      EXPECT_TRUE(c.ClosedByPeer()) << row.what;
    } else {
      // The connection goes on.
      ASSERT_TRUE(c.Send("GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      EXPECT_EQ(StatusOf(c.ReadAnswer()), 200) << row.what;
    }
  }
  // Only the one with a bare LF in its body was made.
  EXPECT_EQ(store.ListAlarms()->size(), 1u);
}

TEST_F(TransportTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Served s(*server);
  Conn c(s.port());
  ASSERT_TRUE(
      c.Send("POST /api/alarms HTTP/1.1\r\nHost: localhost\r\nExpect: 100-Continue\r\n"
             "Content-Length: 29\r\n\r\n"));
  EXPECT_EQ(c.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send(kCreate));
  std::string got = c.ReadAnswer();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 201 Created\r\n")) << got;

  // Refused before the body: no 100, and the connection ends.
  auto locked = Server::New(store, "pw", nullptr);
  Served l(*locked);
  Conn d(l.port());
  ASSERT_TRUE(
      d.Send("POST /api/alarms HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
             "Content-Length: 29\r\n\r\n"));
  EXPECT_EQ(StatusOf(d.ReadAnswer()), 401);
  EXPECT_TRUE(d.ClosedByPeer());
  EXPECT_EQ(store.ListAlarms()->size(), 1u);
}

TEST_F(TransportTest, AnnouncedBodyOverTheLimitIsRefusedUnread) {
  Served s(*server);
  Conn c(s.port());
  ASSERT_TRUE(c.Send("POST /api/alarms HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                     std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"));
  std::string got = c.ReadAnswer();
  EXPECT_EQ(StatusOf(got), 413);
  EXPECT_EQ(BodyOf(got), "{\"error\":\"request body too large\"}\n");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(TransportTest, AHeadNotCompleteInTimeIsClosedEvenWhileBytesTrickleIn) {
  ServeOptions o;
  o.ioTimeout = 1s;
  Served s(*server, o);
  Conn stalled(s.port()), trickle(s.port());
  ASSERT_TRUE(stalled.Send("GET /api/alarms HTTP/1.1\r\nHo"));
  ASSERT_TRUE(trickle.Send("G"));
  // One byte every 100 ms: each read is quick, the head as a whole is not.
  const std::string rest = "ET /api/alarms HTTP/1.1\r\nX-Slow: " + std::string(200, 'y');
  bool closed = false;
  for (size_t i = 0; i < rest.size() && !closed; ++i) {
    closed = !trickle.Send(rest.substr(i, 1)) || trickle.ClosedByPeer(100ms);
  }
  EXPECT_TRUE(closed || trickle.ClosedByPeer(5s));
  EXPECT_TRUE(stalled.ClosedByPeer(5s));
  EXPECT_EQ(trickle.Received(), "");  // dropped without an answer
  EXPECT_EQ(StatusOf(Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n")),
            200);
}

TEST_F(TransportTest, ThousandsOfIdleAndSlowConnectionsDoNotDelayOthers) {
  // All of them come from 127.0.0.1: no share for one address here.
  ServeOptions o;
  o.perPeerConnections = 0;
  Served s(*server, o);
  // Connect-only sockets, kept-alive ones and slow senders, as many of each
  // as the descriptors allow up to 2,000 in all (each costs two here).
  size_t n = std::min<size_t>(2000, spareDescriptors() / 2);
  ASSERT_GE(n, 300u) << "too few descriptors for this test";
  std::vector<Conn> held;
  held.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    held.emplace_back(s.port());
    ASSERT_TRUE(held.back().ok()) << i;
  }
  for (size_t i = 0; i < n / 3; ++i) {
    ASSERT_TRUE(held[i].Send("GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  for (size_t i = 0; i < n / 3; ++i) ASSERT_EQ(StatusOf(held[i].ReadAnswer()), 200) << i;
  for (size_t i = n / 3; i < 2 * n / 3; ++i) ASSERT_TRUE(held[i].Send("GET /api/al"));
  EXPECT_TRUE(WaitUntil([&] { return s.listener().OpenConnections() >= n; }));

  // Answered while all of those are held (the time limit is only the test's own).
  std::string got = Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 200);
  // A kept-alive one still works too.
  ASSERT_TRUE(held[0].Send("GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(StatusOf(held[0].ReadAnswer()), 200);
}

TEST_F(TransportTest, OneAddressHoldsAtMostItsShareOfConnections) {
  ASSERT_GE(spareDescriptors(), 700u) << "too few descriptors for this test";
  ServeOptions o;
  ASSERT_EQ(o.perPeerConnections, 256u);  // the share of the program
  Served s(*server, o);
  const std::string get = "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<Conn> held;
  held.reserve(256);
  for (int i = 0; i < 256; ++i) {
    held.emplace_back(s.port());
    ASSERT_TRUE(held.back().ok()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return s.listener().OpenConnections() == 256; }));

  // The next one is told at once, without a request, and closed.
  Conn over(s.port());
  std::string got = over.ReadAnswer();
  EXPECT_EQ(StatusOf(got), 503) << got;
  EXPECT_EQ(BodyOf(got), "{\"error\":\"too many connections from this address\"}\n");
  EXPECT_EQ(HeaderOf(got, "Connection"), "close");
  EXPECT_EQ(HeaderOf(got, "Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(over.ClosedByPeer());

  // Another address is served meanwhile, and so are the held ones.
  Conn other(s.port(), 0x7f000002);
  ASSERT_TRUE(other.Send(get));
  EXPECT_EQ(StatusOf(other.ReadAnswer()), 200);
  ASSERT_TRUE(held[0].Send(get));
  EXPECT_EQ(StatusOf(held[0].ReadAnswer()), 200);

  // Once one goes, the address may connect again.
  held.pop_back();
  { Conn gone = std::move(over); }
  ASSERT_TRUE(WaitUntil([&] { return s.listener().OpenConnections() <= 256; }));
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(Exchange(s.port(), get)) == 200; }));
}

TEST_F(TransportTest, ConnectionsNeverTakeTheReservedDescriptors) {
  // A reserve that leaves room for about three connections more.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_NE(lim.rlim_cur, RLIM_INFINITY);
  ServeOptions o;
  Served s(*server, [&] {
    int probe = ::dup(0);
    ::close(probe);
    // The listener's own descriptors come first: its socket, epoll and a few.
    o.fdReserve = static_cast<size_t>(lim.rlim_cur) - static_cast<size_t>(probe) - 16;
    return o;
  }());
  std::vector<Conn> held;
  for (int i = 0; i < 40; ++i) held.emplace_back(s.port());
  // The ones beyond the room are accepted and closed at once.
  int closed = 0;
  for (auto& c : held) closed += c.ClosedByPeer(200ms) ? 1 : 0;
  EXPECT_GT(closed, 20);
  EXPECT_LT(s.listener().OpenConnections(), 20u);
  // Once the held ones go, requests are served again.
  held.clear();
  EXPECT_TRUE(WaitUntil([&] {
    return StatusOf(Exchange(s.port(), "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n")) ==
           200;
  }));
}

TEST_F(TransportTest, AHangingStoreDoesNotStopAnswersThatNeedNone) {
  struct HangingStore : FakeStore {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    base::Result<std::vector<db::Alarm>> ListAlarms() override {
      ++waiting;
      released.wait();
      return FakeStore::ListAlarms();
    }
  } hanging;
  auto locked = Server::New(hanging, "pw", nullptr);
  Served s(*locked);
  const std::string auth = "Authorization: Bearer pw\r\n";
  // Both store threads stuck in a listing.
  Conn a(s.port()), b(s.port());
  ASSERT_TRUE(a.Send("GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n"));
  ASSERT_TRUE(b.Send("GET /api/alarms/1 HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return hanging.waiting >= 1; }));
  const std::pair<std::string, int> rows[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n", 404},
      {"PATCH /api/alarms HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n", 405},
      {"GET /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n", 401},
      {"OPTIONS /api/alarms HTTP/1.1\r\nHost: localhost\r\n\r\n", 204},
      {"POST /api/alarms HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n", 413},
  };
  for (const auto& [request, status] : rows) {
    EXPECT_EQ(StatusOf(Exchange(s.port(), request)), status) << request;
  }
  hanging.release.set_value();
  EXPECT_EQ(StatusOf(a.ReadAnswer()), 200);
  EXPECT_EQ(StatusOf(b.ReadAnswer()), 404);
}

TEST_F(TransportTest, LoopbackPeersOfEveryFormAreThisMachine) {
  // From 127.0.0.2, another loopback address, to a listener on 127.0.0.1.
  Served s(*server);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string req =
      "GET /api/alarms HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(r));
  ::close(fd);
  EXPECT_EQ(StatusOf(got), 200) << got;

  // An IPv4 peer on an IPv6 socket arrives as an IPv4-mapped address.
  ServeOptions o;
  o.host = "::ffff:127.0.0.1";
  o.port = 0;
  auto l = HttpListener::Bind(*server, o);
  if (!l) GTEST_SKIP() << "no IPv6 here";
  std::thread run([&] { (void)(*l)->Run(); });
  EXPECT_EQ(StatusOf(Exchange((*l)->Port(), req)), 200);
  (*l)->Stop();
  run.join();
}

}  // namespace
}  // namespace api
