// The remote store: its requests byte for byte against a recording fake host,
// its failures, and the whole road against the real server.
#include "api/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "api/http_listener.hpp"
#include "api/wire.hpp"
#include "api_test_util.hpp"

namespace api {
namespace {

using namespace apitest;

// A host on 127.0.0.1 that records each request's bytes and answers with the
// next canned answer (or, with none left, never answers). One request per
// connection; stops by itself when the test ends.
class FakeHost {
 public:
  FakeHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeHost() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  void Answer(int status, std::string body, std::string extra = "") {
    std::lock_guard lock(mu_);
    answers_.push_back(
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                    body.size(), extra, body));
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = readRequest(c);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
      }
      if (answer.empty()) {
        // Never answers: holds the connection until the client gives up.
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) > 0) {
            char b[256];
            if (::recv(c, b, sizeof b, 0) <= 0) break;
          }
        }
      } else {
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  static std::string readRequest(int c) {
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (auto p = in.find("Content-Length: "); p != std::string::npos && p < end) {
          length = std::stoul(in.substr(p + 16));
        }
        if (in.size() >= end + 4 + length) return in;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<std::string> requests_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy from the environment would take these requests elsewhere.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) {
      ::unsetenv(v);
    }
  }
};

const std::string kAlarmJSON =
    R"({"id":5,"name":"n","description":"d","time":"07:00","trigger":"once","sound_path":"default",)"
    R"("enabled":true,"created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z",)"
    R"("last_triggered":null,"snooze_count":0})";

db::Alarm alarm5() {
  db::Alarm a;
  a.ID = 5;
  a.Name = "a<b";
  a.Description = "";
  a.Time = "07:00";
  a.Trigger = "once";
  a.SoundPath = "default";
  a.Enabled = false;
  return a;
}

TEST_F(ClientTest, EachOperationSendsItsRequest) {
  FakeHost host;
  auto c = NewClient(host.url(), "pw");
  std::string h = "Host: 127.0.0.1:" + std::to_string(host.port()) +
                  "\r\nUser-Agent: lumo\r\nContent-Type: application/json\r\n"
                  "Accept: application/json\r\nAuthorization: Bearer pw\r\n";
  std::string body =
      R"({"name":"a\u003cb","description":"","time":"07:00","trigger":"once","sound_path":"default","enabled":false})";
  std::string withBody = h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  host.Answer(200, "[" + kAlarmJSON + "]");
  auto list = c->ListAlarms();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, 5);

  host.Answer(201, kAlarmJSON);
  auto id = c->CreateAlarm(alarm5());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, 5);

  host.Answer(200, "ignored, not JSON");
  EXPECT_TRUE(c->UpdateAlarm(alarm5()).has_value());
  host.Answer(204, "");
  EXPECT_TRUE(c->DeleteAlarm(5).has_value());
  host.Answer(200, kAlarmJSON);
  EXPECT_EQ(c->ToggleAlarm(-3)->ID, 5);
  host.Answer(200, kAlarmJSON);
  EXPECT_EQ(c->GetAlarm(5)->Name, "n");
  EXPECT_TRUE(c->MarkTriggered(5).has_value());

  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 6u);  // MarkTriggered asked nothing
  EXPECT_EQ(reqs[0], "GET /api/alarms HTTP/1.1\r\n" + h + "\r\n");
  EXPECT_EQ(reqs[1], "POST /api/alarms HTTP/1.1\r\n" + withBody);
  EXPECT_EQ(reqs[2], "PUT /api/alarms/5 HTTP/1.1\r\n" + withBody);
  EXPECT_EQ(reqs[3], "DELETE /api/alarms/5 HTTP/1.1\r\n" + h + "\r\n");
  EXPECT_EQ(reqs[4], "PATCH /api/alarms/-3/toggle HTTP/1.1\r\n" + h + "\r\n");
  EXPECT_EQ(reqs[5], "GET /api/alarms/5 HTTP/1.1\r\n" + h + "\r\n");
}

TEST_F(ClientTest, NoPasswordNoHeaderAndTheBaseIsAPlainPrefix) {
  FakeHost host;
  auto c = NewClient(host.url() + "/", "");
  host.Answer(200, "null");
  auto list = c->ListAlarms();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->empty());
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET //api/alarms HTTP/1.1\r\n")) << reqs[0];
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
}

TEST_F(ClientTest, UnexpectedStatusesAndBadAnswers) {
  FakeHost host;
  auto c = NewClient(host.url(), "");
  host.Answer(200, kAlarmJSON);
  EXPECT_EQ(c->CreateAlarm(alarm5()).error().message(), "server returned 200");
  host.Answer(404, R"({"error":"alarm not found"})");
  EXPECT_EQ(c->UpdateAlarm(alarm5()).error().message(), "server returned 404");
  host.Answer(401, R"({"error":"invalid or missing authorization"})");
  EXPECT_EQ(c->ListAlarms().error().message(), "server returned 401");
  host.Answer(200, "");
  EXPECT_EQ(c->DeleteAlarm(1).error().message(), "server returned 200");
  // Redirects are not followed.
  host.Answer(301, "", "Location: http://127.0.0.1:1/api/alarms\r\n");
  EXPECT_EQ(c->ListAlarms().error().message(), "server returned 301");
  host.Answer(200, "{not json");
  EXPECT_FALSE(c->ListAlarms().has_value());
  host.Answer(201, R"({"id":"5"})");
  EXPECT_FALSE(c->CreateAlarm(alarm5()).has_value());

  // Null and malformed times read leniently.
  host.Answer(200, R"([{"id":1,"created_at":"bad","updated_at":"2024-01-02T03:04:05Z",)"
                   R"("last_triggered":"also bad"},{"id":2,"last_triggered":null}])");
  auto list = c->ListAlarms();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ((*list)[0].CreatedAt, ZeroTime());
  EXPECT_EQ(FormatTimeText((*list)[0].UpdatedAt), "2024-01-02T03:04:05Z");
  EXPECT_EQ((*list)[0].LastTriggered, std::nullopt);
  EXPECT_EQ((*list)[1].LastTriggered, std::nullopt);
}

TEST_F(ClientTest, UnreachableHosts) {
  int closedPort;
  {
    FakeHost gone;
    closedPort = gone.port();
  }
  // Refused at once; the error names the request but not a password in the URL.
  auto refused = NewClient("http://user:hidden@127.0.0.1:" + std::to_string(closedPort), "");
  auto r = refused->ListAlarms();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("GET \"http://user:xxxxx@127.0.0.1:"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("hidden"), std::string::npos);

  // A host that never answers holds the call only up to the limit.
  FakeHost silent;
  auto slow = NewClient(silent.url(), "", 300ms);
  auto s = slow->ListAlarms();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("timed out"), std::string::npos) << s.error().message();

  for (std::string base : std::vector<std::string>{
           "file:///etc", "ftp://127.0.0.1:" + std::to_string(silent.port()), "not a url", ""}) {
    auto bad = NewClient(base, "");
    EXPECT_FALSE(bad->ListAlarms().has_value()) << base;
  }
}

// The link state says how the most recent exchange went, whatever it was.
TEST_F(ClientTest, TheLinkStateFollowsTheLastExchange) {
  using State = db::HostLink::State;
  FakeHost host;
  auto c = NewClient(host.url(), "pw", 300ms);
  EXPECT_EQ(c->Link(), db::HostLink{}) << "nothing is known before the first call";

  struct Case {
    int status;  // 0: the host never answers
    std::string body;
    db::HostLink want;
  };
  const Case cases[] = {
      {200, "[]", {State::Ok, ""}},
      {401, R"({"error":"invalid or missing authorization"})", {State::WrongPassword, ""}},
      {200, "[]", {State::Ok, ""}},
      {403,
       R"({"error":"set an API password to serve other machines"})",
       {State::HostError, "set an API password to serve other machines"}},
      {500, R"({"error":"failed to list alarms"})", {State::HostError, "failed to list alarms"}},
      {502, "<html>bad gateway</html>", {State::HostError, "server returned 502"}},
      {503, R"({"error":42})", {State::HostError, "server returned 503"}},
      {0, "", {State::Unreachable, ""}},
      {200, "[]", {State::Ok, ""}},
  };
  for (const auto& k : cases) {
    if (k.status != 0) host.Answer(k.status, k.body);
    (void)c->ListAlarms();
    EXPECT_EQ(c->Link().state, k.want.state) << k.status << " " << k.body;
    EXPECT_EQ(c->Link().error, k.want.error) << k.status << " " << k.body;
  }

  // A right status with a body that does not read is a failed answer too.
  host.Answer(200, "{not json");
  EXPECT_FALSE(c->ListAlarms());
  EXPECT_EQ(c->Link().state, State::HostError);
  EXPECT_FALSE(c->Link().error.empty());

  // A refused connection, and a client whose library did not load.
  int closedPort;
  {
    FakeHost gone;
    closedPort = gone.port();
  }
  auto refused = NewClient("http://127.0.0.1:" + std::to_string(closedPort), "");
  EXPECT_FALSE(refused->DeleteAlarm(1));
  EXPECT_EQ(refused->Link().state, State::Unreachable);
  auto noLib = NewClient(host.url(), "", 1s, "libcurl-not-here.so.4");
  EXPECT_FALSE(noLib->ToggleAlarm(1));
  EXPECT_EQ(noLib->Link().state, State::Unreachable);
}

// A vanished alarm is told apart from other failures; the text stays the status.
TEST_F(ClientTest, NotFoundCarriesItsCode) {
  FakeHost host;
  auto c = NewClient(host.url(), "");
  host.Answer(404, R"({"error":"alarm not found"})");
  auto updated = c->UpdateAlarm(alarm5());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code(), base::Error::Code::NotFound);
  EXPECT_EQ(updated.error().message(), "server returned 404");
  host.Answer(500, R"({"error":"failed to update alarm"})");
  updated = c->UpdateAlarm(alarm5());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code(), base::Error::Code::Other);
}

// The whole road against the real server on the fake store.
TEST_F(ClientTest, AgainstTheServer) {
  FakeStore store;
  auto server = Server::New(store, "pw", nullptr);
  Served s(*server);
  auto c = NewClient(s.url(), "pw");

  db::Alarm a;
  a.Name = "Wake";
  a.Description = "coffee";
  a.Time = "06:00";
  a.Trigger = "0 6 * * 1-5";
  a.SoundPath = "default";
  a.Enabled = true;
  auto id = c->CreateAlarm(a);
  ASSERT_TRUE(id.has_value()) << id.error().message();

  // Emptied texts are kept by the host; enabled is always applied.
  a.ID = *id;
  a.Description = "";
  a.Enabled = false;
  ASSERT_TRUE(c->UpdateAlarm(a).has_value());
  auto list = c->ListAlarms();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Description, "coffee");
  EXPECT_FALSE((*list)[0].Enabled);
  EXPECT_EQ((*list)[0].LastTriggered, std::nullopt);

  ASSERT_TRUE(c->ToggleAlarm(*id).has_value());
  EXPECT_TRUE(c->GetAlarm(*id)->Enabled);
  ASSERT_TRUE(c->DeleteAlarm(*id).has_value());
  EXPECT_EQ(c->ToggleAlarm(*id).error().message(), "server returned 404");
  EXPECT_EQ(c->UpdateAlarm(a).error().message(), "server returned 404");
  EXPECT_EQ(NewClient(s.url(), "wrong")->ListAlarms().error().message(), "server returned 401");
  EXPECT_EQ(NewClient(s.url(), "")->ListAlarms().error().message(), "server returned 401");
}

// The HTTP library is loaded at run time; without it every request fails with
// the loader's reason and nothing is sent.
TEST_F(ClientTest, WithoutTheHttpLibraryRequestsFailCleanly) {
  FakeHost host;
  host.Answer(200, "[]");
  for (int round = 0; round < 2; ++round) {  // the failed load is remembered, not retried
    auto c = NewClient(host.url(), "pw", 1s, "libcurl-not-here.so.4");
    auto error = [](const auto& r) { return r ? std::string("(success)") : r.error().message(); };
    for (const std::string& message : {
             error(c->ListAlarms()),
             error(c->GetAlarm(1)),
             error(c->CreateAlarm(alarm5())),
             error(c->UpdateAlarm(alarm5())),
             error(c->DeleteAlarm(1)),
             error(c->ToggleAlarm(1)),
         }) {
      EXPECT_TRUE(message.starts_with("load libcurl: libcurl-not-here.so.4")) << message;
    }
    EXPECT_TRUE(c->MarkTriggered(1).has_value());  // makes no request in any case
  }
  EXPECT_TRUE(host.Requests().empty());
  // The real library still loads beside the failed name.
  EXPECT_TRUE(NewClient(host.url(), "")->ListAlarms().has_value());
}

TEST_F(ClientTest, ConcurrentCalls) {
  FakeStore store;
  for (int i = 1; i <= 5; ++i) {
    db::Alarm a;
    a.ID = i;
    a.Name = "a" + std::to_string(i);
    store.Put(a);
  }
  auto server = Server::New(store, "", nullptr);
  Served s(*server);
  auto c = NewClient(s.url(), "");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = c->ListAlarms();
        if (r && r->size() == 5) ++good;
        if (c->ToggleAlarm(1 + i % 5)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8 * 25 * 2);
}

}  // namespace
}  // namespace api
