#pragma once
// Helpers for the API tests: the shared in-memory store, a served listener on 127.0.0.1, and a raw
// HTTP exchange on a socket so that answers can be checked byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/http_listener.hpp"
#include "api/routes.hpp"
#include "db/alarm.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"

namespace apitest {

using namespace std::chrono_literals;

// The shared in-memory store, stamping times as the real store does. It can
// also fail an operation with a whole error, code and cause included, as the
// SQLite store gives them.
class FakeStore : public lumo_test::MemoryStore {
 public:
  FakeStore() { StampTimes(); }

  // `op` fails with `error` until Heal; List covers every kind of listing.
  void FailWith(Op op, base::Error error) {
    std::lock_guard lock(mu_);
    errors_[op] = std::move(error);
  }
  // The listing that must not wait fails with `error`; the others go on.
  void FailTryList(std::optional<base::Error> error) {
    std::lock_guard lock(mu_);
    tryList_ = std::move(error);
  }
  void HealAll() {
    std::lock_guard lock(mu_);
    errors_.clear();
    tryList_.reset();
  }
  // Listings that could wait for a lock, and ones that could not.
  int WaitingListings() const { return waiting_; }
  int TryListings() const { return trying_; }

  base::Result<std::vector<db::Alarm>> ListAlarms() override {
    if (auto e = planned(Op::List)) return base::Fail(*e);
    return MemoryStore::ListAlarms();
  }
  base::Result<db::AlarmListing> ListAlarmsReport() override {
    ++waiting_;
    return MemoryStore::ListAlarmsReport();
  }
  base::Result<db::AlarmListing> TryListAlarmsReport() override {
    ++trying_;
    {
      std::lock_guard lock(mu_);
      if (tryList_) return base::Fail(*tryList_);
    }
    // Not the base's, which would count as a waiting one.
    auto list = ListAlarms();
    if (!list) return base::Fail(list.error());
    return db::AlarmListing{std::move(*list), {}};
  }
  base::Result<db::Alarm> GetAlarm(int64_t id) override {
    if (auto e = planned(Op::Get)) return base::Fail(*e);
    return MemoryStore::GetAlarm(id);
  }
  base::Result<int64_t> CreateAlarm(const db::Alarm& alarm) override {
    if (auto e = planned(Op::Create)) return base::Fail(*e);
    return MemoryStore::CreateAlarm(alarm);
  }
  base::Result<void> UpdateAlarm(const db::Alarm& alarm) override {
    if (auto e = planned(Op::Update)) return base::Fail(*e);
    return MemoryStore::UpdateAlarm(alarm);
  }
  base::Result<void> DeleteAlarm(int64_t id) override {
    if (auto e = planned(Op::Delete)) return base::Fail(*e);
    return MemoryStore::DeleteAlarm(id);
  }
  base::Result<db::Alarm> ToggleAlarm(int64_t id) override {
    if (auto e = planned(Op::Toggle)) return base::Fail(*e);
    return MemoryStore::ToggleAlarm(id);
  }

 private:
  std::optional<base::Error> planned(Op op) const {
    std::lock_guard lock(mu_);
    auto it = errors_.find(op);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<Op, base::Error> errors_;
  std::optional<base::Error> tryList_;
  std::atomic<int> waiting_{0}, trying_{0};
};

using lumo_test::TempDir;

// A listener on 127.0.0.1 at a free port, served on a thread of its own and
// stopped at the end of the test.
class Served {
 public:
  explicit Served(const api::Server& server, api::ServeOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    auto l = api::HttpListener::Bind(server, options);
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)listener_->Run(); });
  }
  ~Served() {
    if (!listener_) return;
    listener_->Stop();
    thread_.join();
  }
  int port() const { return listener_ ? listener_->Port() : 0; }
  api::HttpListener& listener() { return *listener_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  std::unique_ptr<api::HttpListener> listener_;
  std::thread thread_;
};

// A client socket to 127.0.0.1 with bounded waits.
class Conn {
 public:
  // From `from` (host order), another loopback address such as 127.0.0.2,
  // when given.
  explicit Conn(int port, uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != 0) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one whole answer (headers and a Content-Length body); empty when
  // none arrives in time or the connection ends first.
  std::string ReadAnswer(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = pending_.substr(0, end);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
          length = std::stoul(head.substr(p + 17));
        }
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return answer;
        }
      }
      if (!fill(deadline)) return {};
    }
  }

  // True when the server closes the connection before the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_;
  }

  int fd() const { return fd_; }
  // Bytes received and not yet taken by ReadAnswer.
  const std::string& Received() const { return pending_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// One request on a fresh connection; the whole answer, or empty.
inline std::string Exchange(int port, std::string_view request) {
  Conn c(port);
  if (!c.ok() || !c.Send(request)) return {};
  return c.ReadAnswer();
}

// The body of an answer (after the blank line).
inline std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The status code of an answer, or 0.
inline int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The value of a header in an answer (first match, case-insensitive name).
inline std::optional<std::string> HeaderOf(const std::string& answer, std::string_view name) {
  size_t end = answer.find("\r\n\r\n");
  size_t pos = answer.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    size_t next = answer.find("\r\n", pos + 2);
    std::string line = answer.substr(pos + 2, next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = next;
  }
  return std::nullopt;
}

// Polls `cond` until it holds or the limit runs out.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace apitest
