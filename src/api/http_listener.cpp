// How the API is put on a socket.
//
// One I/O thread runs an Asio io_context that accepts, reads, parses and
// writes for every connection; each connection is a Session object whose
// reads and writes are chained asynchronous operations, so an idle or slow
// peer costs a few hundred bytes and no thread. Every wait has a time limit:
// the first byte of a request may take the idle time, the rest of its head
// (and then its body) the I/O time, counted from its start, so a sender of
// one byte a second is dropped like any other. A session keeps its limit as
// a plain time and its one timer checks it now and then (see expiresAfter).
//
// The head is gathered here until its blank line, within its byte budget,
// and then handed to Beast's parser in one piece: the raw bytes are kept for
// the "Authorization" value, which must be compared exactly as sent (the
// parser trims it). Framing is checked before anything else looks at the
// request: any doubt about where a body ends closes the connection, because
// a body read wrong becomes the next request.
//
// The handler chain first runs up to its route on the I/O thread: refusals
// (403, 401, 404, 405, OPTIONS) need no store and are answered at once. A
// routed request, body read, goes to a pool of two threads that make the
// store calls (and call the notifier, which may wait on the interface); the
// answer is posted back to the I/O thread to be written. A handler stuck in
// SQLite thus never keeps other connections from being read and answered.
//
// Connections never take the last descriptors: an accepted socket whose
// number reaches into the reserve below the open-files limit is closed at
// once, and a full table pauses accepting briefly instead of spinning.

#include <utility>  // first: Boost 1.74's Asio uses std::exchange without including it

#include "api/http_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
// Under the sanitizers g++ 12 takes the boost::optional that Beast's parser returns for
// uninitialized; the warning is about the library's own lines, so it is off for them alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include "base/stderr.hpp"
#include "base/text.hpp"

namespace api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// What a connection reads while it waits for a request: small, as thousands
// of idle connections each hold one.
constexpr size_t kFirstRead = 512;
constexpr size_t kHeadRead = 16 << 10;
// After an answer that closes the connection, unread input is taken and
// dropped for a moment, so that closing does not reset the connection and
// destroy the answer before the peer has read it.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 4 << 20;
// A full descriptor table is tried again after this long.
constexpr auto kAcceptRetry = 100ms;

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue"sv;
    case 200:
      return "OK"sv;
    case 201:
      return "Created"sv;
    case 204:
      return "No Content"sv;
    case 400:
      return "Bad Request"sv;
    case 401:
      return "Unauthorized"sv;
    case 403:
      return "Forbidden"sv;
    case 404:
      return "Not Found"sv;
    case 405:
      return "Method Not Allowed"sv;
    case 413:
      return "Payload Too Large"sv;
    case 414:
      return "URI Too Long"sv;
    case 417:
      return "Expectation Failed"sv;
    case 500:
      return "Internal Server Error"sv;
    default:
      return "Error"sv;
  }
}

// An answer the transport makes itself, with the CORS headers every answer has.
Answer transportAnswer(int status) {
  Answer a;
  SetCORSHeaders(a);
  if (status == 413) {
    writeError(a, 413, kBodyTooLarge);
  } else {
    a.SetHeader("Content-Type", "text/plain; charset=utf-8");
    a.status = status;
    a.body = fmt::format("{} {}\n", status, reasonPhrase(status));
  }
  return a;
}

// The first "Authorization" value in a raw head exactly as sent: blanks before
// it are not part of it, blanks after it are.
std::optional<std::string_view> rawAuthorization(std::string_view head) {
  constexpr std::string_view name = "Authorization";
  size_t start = head.find("\r\n");  // past the request line
  while (start != std::string_view::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    start = end;
    if (line.size() > name.size() && line[name.size()] == ':' &&
        equalsNoCase(line.substr(0, name.size()), name)) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return value;
    }
  }
  return std::nullopt;
}

bool loopbackPeer(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The path and, for an absolute-form target ("http://host:9119/api/alarms"),
// the authority it names. The path is kept as sent: no decoding.
struct Target {
  std::string_view path;
  std::optional<std::string_view> authority;
};

Target splitTarget(std::string_view target) {
  Target t{target, std::nullopt};
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && (equalsNoCase(target.substr(0, scheme), "http") ||
                                             equalsNoCase(target.substr(0, scheme), "https"))) {
      std::string_view rest = target.substr(scheme + 3);
      size_t end = rest.find_first_of("/?#");
      t.authority = rest.substr(0, end);
      t.path = end == std::string_view::npos || rest[end] != '/' ? std::string_view("/")
                                                                 : rest.substr(end);
    }
  }
  t.path = t.path.substr(0, t.path.find('?'));
  return t;
}

}  // namespace

class Session;

class HttpListener::Impl {
 public:
  Impl(const Server& server, ServeOptions opts, int fd, bool v6)
      : server_(server),
        opts_(std::move(opts)),
        pool_(std::max<size_t>(1, opts_.storeThreads)),
        acceptor_(io_),
        retry_(io_) {
    acceptor_.assign(v6 ? tcp::v6() : tcp::v4(), fd);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      fdLimit_ = static_cast<size_t>(lim.rlim_cur);
    }
  }

  ~Impl() {
    destroying_ = true;
    pool_.join();
  }

  base::Result<void> run() {
    asio::post(io_, [this] { accept(); });
    try {
      io_.run();
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("serve: {}", e.what()));
    }
    return {};
  }

  void stop();

  size_t openConnections() const { return open_.load(); }

  void ended(Session* s);

  const Server& server_;
  const ServeOptions opts_;
  std::atomic<size_t> open_{0};
  bool destroying_ = false;
  std::unordered_set<Session*> sessions_;  // I/O thread only
  // The value of every kept-alive answer's "Keep-Alive" header.
  const std::string keepAlive_ =
      fmt::format("timeout={}, max=2147483647", opts_.idleTimeout.count());
  // The headers of the answer being written, reused (I/O thread only).
  std::vector<std::pair<std::string_view, std::string_view>> headerScratch_;
  // Declared after what sessions touch when they end, so that handlers the
  // context still holds at destruction find it there.
  asio::io_context io_{1};
  asio::thread_pool pool_;

 private:
  void accept();
  void onReadable();

  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  size_t fdLimit_ = 0;  // 0: no limit known
  bool stopping_ = false;
  bool paused_ = false;  // at maxConnections, waiting for one to end
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpListener::Impl& owner, tcp::socket socket, bool loopback)
      : owner_(owner), socket_(std::move(socket)), timer_(owner.io_), loopback_(loopback) {
    owner_.sessions_.insert(this);
    ++owner_.open_;
  }

  ~Session() {
    if (!owner_.destroying_) owner_.ended(this);
  }

  void Start() { waitForRequest(); }

  void Close() {
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  using Clock = std::chrono::steady_clock;

  const ServeOptions& opts() const { return owner_.opts_; }

  // The time limit of what the connection waits for now. Moving it is one
  // store: the timer wakes at most once a quantum (the shortest of the two
  // limits), or at the limit if that is nearer, and closes the connection
  // once it finds the limit passed. A request thus costs the timer queue
  // nothing.
  void expiresAfter(Clock::duration limit) {
    const auto now = Clock::now();
    deadline_ = now + limit;
    if (!timerArmed_ || deadline_ < armedFor_) armTimer(now);
  }

  // No limit while the store works on the request.
  void noLimit() { deadline_ = Clock::time_point::max(); }

  void armTimer(Clock::time_point now) {
    const Clock::duration quantum = std::min<Clock::duration>(opts().idleTimeout, opts().ioTimeout);
    armedFor_ = deadline_ - now < quantum ? deadline_ : now + quantum;
    timerArmed_ = true;
    timer_.expires_at(armedFor_);
    // The timer never keeps the session alive; a wait that a newer one
    // replaced, or that the end of the session cancelled, does nothing.
    timer_.async_wait([weak = weak_from_this(), wait = ++timerWaits_](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || wait != self->timerWaits_) return;
      self->timerArmed_ = false;
      if (self->closed_) return;
      const auto at = Clock::now();
      if (at >= self->deadline_) return self->Close();
      self->armTimer(at);
    });
  }

  // Between requests: the idle time for the first byte of the next one.
  void waitForRequest() {
    // An idle connection keeps nothing of the last exchange.
    parser_.reset();
    answer_ = Answer{};
    std::string().swap(out_);
    if (buffer_.size() > 0) return startHead();  // pipelined
    buffer_.shrink_to_fit();
    expiresAfter(opts().idleTimeout);
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->buffer_.commit(n);
                              self->startHead();
                            });
  }

  void startHead() {
    expiresAfter(opts().ioTimeout);
    scanned_ = 0;
    readHead();
  }

  std::string_view buffered() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void readHead() {
    std::string_view have = buffered();
    size_t end = have.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    if (end != std::string_view::npos && end + 4 <= opts().maxHeaderBytes) {
      return onHead(end + 4);
    }
    if (end != std::string_view::npos || have.size() > opts().maxHeaderBytes) {
      return refuse(400);
    }
    scanned_ = have.size();
    socket_.async_read_some(buffer_.prepare(kHeadRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;  // closed, or the head took too long
                              self->buffer_.commit(n);
                              self->readHead();
                            });
  }

  void onHead(size_t length) {
    std::string_view head = buffered().substr(0, length);
    parser_.emplace();
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(opts().maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(opts().maxBodyBytes);
    beast::error_code ec;
    size_t used = parser_->put(asio::buffer(head.data(), head.size()), ec);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec || used != length || !parser_->is_header_done()) return refuse(400);
    if (auto auth = rawAuthorization(head)) {
      authorization_ = std::string(*auth);
    } else {
      authorization_.reset();
    }
    buffer_.consume(length);

    const auto& req = parser_->get();
    if (req.target().size() > opts().maxTargetBytes) return refuse(414);
    if (int status = checkFraming(); status != 0) return refuse(status);

    head_ = req.method() == http::verb::head;
    Answer& a = answer_;
    a = Answer{};
    auto routed = owner_.server_.Resolve(request(), a);
    if (!routed) {
      // A body nobody reads would be taken for the next request.
      return finish(std::move(a), !parser_->is_done() || !req.keep_alive());
    }
    if (parser_->is_done()) return dispatch(*routed);
    if (expectContinue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      expiresAfter(opts().ioTimeout);
      return asio::async_write(
          socket_, asio::buffer(kContinue.data(), kContinue.size()),
          [self = shared_from_this(), routed = *routed](beast::error_code written, size_t) {
            if (!written) self->readBody(routed);
          });
    }
    readBody(*routed);
  }

  // 0 when the request is framed beyond doubt, else the status to refuse it with.
  int checkFraming() {
    const auto& req = parser_->get();
    size_t hosts = 0, lengths = 0, codings = 0, expects = 0;
    std::string_view coding, expect;
    for (const auto& f : req) {
      switch (f.name()) {
        case http::field::host:
          ++hosts;
          break;
        case http::field::content_length:
          ++lengths;
          break;
        case http::field::transfer_encoding:
          ++codings;
          coding = base::Trim(sv(f.value()));
          break;
        case http::field::expect:
          ++expects;
          expect = base::Trim(sv(f.value()));
          break;
        default:
          break;
      }
    }
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;
    if (lengths > 0 && codings > 0) return 400;
    if (codings > 1 || (codings == 1 && !equalsNoCase(coding, "chunked"))) return 400;
    expectContinue_ = false;
    if (expects > 0) {
      if (expects > 1 || !equalsNoCase(expect, "100-continue")) return 417;
      expectContinue_ = true;
    }
    return 0;
  }

  // The request as the handler chain sees it; views into the parsed message.
  Request request() const {
    const auto& req = parser_->get();
    Target target = splitTarget(sv(req.target()));
    Request r;
    r.method = sv(req.method_string());
    r.path = target.path;
    if (authorization_) r.authorization = *authorization_;
    if (parser_->is_done()) r.body = req.body();
    Network n;
    n.loopbackPeer = loopback_;
    if (target.authority) {
      n.host = *target.authority;
    } else if (auto it = req.find(http::field::host); it != req.end()) {
      n.host = sv(it->value());
    }
    if (auto it = req.find(http::field::origin); it != req.end()) n.origin = sv(it->value());
    r.network = n;
    return r;
  }

  void readBody(Server::Routed routed) {
    expiresAfter(opts().ioTimeout);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this(), routed](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) return self->refuse(413);
                       if (ec == asio::error::operation_aborted ||
                           ec == asio::error::bad_descriptor || ec == http::error::end_of_stream ||
                           ec == asio::error::eof) {
                         return;
                       }
                       if (ec) return self->refuse(400);
                       self->dispatch(routed);
                     });
  }

  // The store's part runs on the pool; the answer comes back to this thread.
  void dispatch(Server::Routed routed) {
    noLimit();
    asio::post(owner_.pool_, [self = shared_from_this(), routed,
                              work = asio::make_work_guard(owner_.io_)]() mutable {
      // Begun by the chain (its CORS headers) on the I/O thread.
      Answer a = std::move(self->answer_);
      try {
        self->owner_.server_.Run(routed, self->request(), a);
      } catch (const std::exception&) {
        a = transportAnswer(500);
      }
      // The session is handed back whole, so that only the I/O thread ever
      // lets go of it.
      auto* s = self.get();
      asio::post(s->owner_.io_, [self = std::move(self), a = std::move(a)]() mutable {
        bool close = !self->parser_->get().keep_alive();
        self->finish(std::move(a), close);
      });
    });
  }

  void refuse(int status) {
    head_ = false;
    finish(transportAnswer(status), true);
  }

  // The head goes out from out_ and the body from the answer itself, in one
  // write: a kept listing is never copied.
  void finish(Answer a, bool close) {
    answer_ = std::move(a);
    serialize(answer_, close);
    const std::array<asio::const_buffer, 2> bytes{
        asio::buffer(out_),
        head_ ? asio::const_buffer() : asio::buffer(answer_.Body().data(), answer_.Body().size())};
    expiresAfter(opts().ioTimeout);
    asio::async_write(socket_, bytes,
                      [self = shared_from_this(), close](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (close) return self->linger();
                        self->waitForRequest();
                      });
  }

  // The status line and the headers, in the order of their names.
  void serialize(const Answer& a, bool close) {
    auto& headers = owner_.headerScratch_;  // I/O thread only
    headers.clear();
    for (const auto& [k, v] : a.headers) headers.emplace_back(k, v);
    char length[24];
    const auto lengthEnd = std::to_chars(std::begin(length), std::end(length), a.Body().size()).ptr;
    // No body, and so no length, on 1xx and 204 answers.
    if (a.status >= 200 && a.status != 204) {
      headers.emplace_back("Content-Length"sv, std::string_view(length, lengthEnd));
    }
    if (close) {
      headers.emplace_back("Connection"sv, "close"sv);
    } else {
      headers.emplace_back("Keep-Alive"sv, owner_.keepAlive_);
    }
    std::stable_sort(headers.begin(), headers.end(), [](const auto& x, const auto& y) {
      int c = strncasecmp(x.first.data(), y.first.data(), std::min(x.first.size(), y.first.size()));
      return c != 0 ? c < 0 : x.first.size() < y.first.size();
    });
    char status[12];
    const auto statusEnd = std::to_chars(std::begin(status), std::end(status), a.status).ptr;
    const std::string_view reason = reasonPhrase(a.status);
    size_t size = 9 + (statusEnd - status) + 1 + reason.size() + 2 + 2;
    for (const auto& [k, v] : headers) size += k.size() + 2 + v.size() + 2;
    // Sized once, then filled piece by piece.
    out_.resize(size);
    char* at = out_.data();
    auto put = [&at](std::string_view piece) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    };
    put("HTTP/1.1 "sv);
    put(std::string_view(status, statusEnd));
    put(" "sv);
    put(reason);
    put("\r\n"sv);
    for (const auto& [k, v] : headers) {
      put(k);
      put(": "sv);
      put(v);
      put("\r\n"sv);
    }
    put("\r\n"sv);
  }

  // After the last answer: no more to send, and what the peer still sends is
  // read and dropped for a moment, then the connection goes.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    expiresAfter(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kHeadRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return;
                              self->drain();
                            });
  }

  HttpListener::Impl& owner_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;  // of the current wait
  Clock::time_point armedFor_;  // when the timer wakes
  uint64_t timerWaits_ = 0;     // the number of the timer's current wait
  bool timerArmed_ = false;
  bool closed_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::string> authorization_;
  Answer answer_;  // what the chain has made of the current request so far
  std::string out_;
  size_t scanned_ = 0;
  size_t drained_ = 0;
  const bool loopback_;
  bool head_ = false;
  bool expectContinue_ = false;
};

void HttpListener::Impl::accept() {
  if (stopping_) return;
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || stopping_) return;
    onReadable();
  });
}

void HttpListener::Impl::onReadable() {
  // A bounded burst, so that a flood of connections leaves room for the rest.
  for (int i = 0; i < 256; ++i) {
    if (opts_.maxConnections > 0 && open_ >= opts_.maxConnections) {
      paused_ = true;
      return;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: the waiting connections stay queued
      // until some are free again.
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (fdLimit_ > 0 && static_cast<size_t>(fd) + opts_.fdReserve >= fdLimit_) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    beast::error_code ec;
    tcp::socket socket(io_);
    socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::make_shared<Session>(*this, std::move(socket), loopbackPeer(peer))->Start();
  }
  accept();
}

void HttpListener::Impl::ended(Session* s) {
  sessions_.erase(s);
  --open_;
  if (paused_ && !stopping_) {
    paused_ = false;
    accept();
  }
}

void HttpListener::Impl::stop() {
  asio::post(io_, [this] {
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    // Closing may end a session at once, which takes it out of the set.
    std::vector<Session*> all(sessions_.begin(), sessions_.end());
    for (Session* s : all) s->Close();
  });
}

namespace {

// The address as messages show it: ":9119" for every interface.
std::string addressText(const ServeOptions& o) {
  if (o.host == kAnyHost || o.host == "0.0.0.0") return fmt::format(":{}", o.port);
  return fmt::format("{}:{}", o.host, o.port);
}

struct Bound {
  int fd;
  bool v6;
  int port;
};

// A listening socket: close-on-exec, SO_REUSEADDR (a quick restart binds
// again) without SO_REUSEPORT (a second instance finds the port taken), and
// an IPv6 socket that takes IPv4 too, whatever the system's default.
base::Result<Bound> openListener(const std::string& host, int port, const std::string& where,
                                 int& err) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    err = 0;
    return base::Fail(fmt::format("listen tcp {}: lookup: {}", where, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const addrinfo* ai = found;
  auto fail = [&](std::string_view step) {
    err = errno;
    return base::Fail(fmt::format("listen tcp {}: {}: {}", where, step, std::strerror(err)));
  };
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket");
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    auto r = fail("bind");
    ::close(fd);
    return r;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto r = fail("listen");
    ::close(fd);
    return r;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = addr.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                  : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return Bound{fd, ai->ai_family == AF_INET6, bound};
}

}  // namespace

base::Result<std::unique_ptr<HttpListener>> HttpListener::Bind(const Server& server,
                                                               ServeOptions options) {
  std::string where = addressText(options);
  int err = 0;
  auto bound = openListener(options.host, options.port, where, err);
  // Without IPv6 the wildcard of IPv4 alone; a taken port stays an error.
  if (!bound && options.host == kAnyHost && err != EADDRINUSE) {
    if (auto v4 = openListener("0.0.0.0", options.port, where, err)) bound = std::move(v4);
  }
  if (!bound) return base::Fail(bound.error());
  try {
    auto impl = std::make_unique<Impl>(server, std::move(options), bound->fd, bound->v6);
    return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl), bound->port));
  } catch (const std::exception& e) {
    ::close(bound->fd);
    return base::Fail(fmt::format("listen tcp {}: {}", where, e.what()));
  }
}

HttpListener::HttpListener(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

HttpListener::~HttpListener() = default;

base::Result<void> HttpListener::Run() {
  return impl_->run();
}

void HttpListener::Stop() {
  impl_->stop();
}

size_t HttpListener::OpenConnections() const {
  return impl_->openConnections();
}

void RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void StartServerThread(db::AlarmStore& store, std::string password, Notifier notify,
                       ServeOptions options, std::function<void(const std::string&)> failed) {
  std::string where = addressText(options);
  // On every interface without a password, only this machine gets answers:
  // the line says so, so that nobody wonders why others get 403.
  bool wildcard = options.host == kAnyHost || options.host == "0.0.0.0";
  std::string note = password.empty() && wildcard ? " (no API password: this machine only)" : "";
  std::thread([&store, password = std::move(password), notify = std::move(notify),
               options = std::move(options), where, note, failed = std::move(failed)]() mutable {
    auto report = [&](const base::Error& e) {
      const std::string text = "API server error: " + e.message();
      base::WriteStderr(text + "\n");
      if (failed) failed(text);
    };
    base::WriteStderr(fmt::format("API server listening on {}{}\n", where, note));
    auto server = Server::New(store, std::move(password), std::move(notify));
    auto listener = HttpListener::Bind(*server, std::move(options));
    if (!listener) {
      report(listener.error());
      return;
    }
    // Kept until the process ends and never destroyed, not even by exit:
    // the store threads may use them up to the last moment.
    static auto* keptMu = new std::mutex;
    static auto* kept =
        new std::vector<std::pair<std::unique_ptr<Server>, std::unique_ptr<HttpListener>>>;
    HttpListener* l = listener->get();
    {
      std::lock_guard lock(*keptMu);
      kept->emplace_back(std::move(server), std::move(*listener));
    }
    if (auto r = l->Run(); !r) report(r.error());
  }).detach();
}

}  // namespace api
