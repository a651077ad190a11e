// A session keeps its time limit as a plain time and its one timer checks it
// now and then (see expiresAfter). Every wait has a limit: the first byte of a
// request may take the idle time, the rest of its head (and then its body) the
// I/O time, counted from its start, so a sender of one byte a second is
// dropped like any other.
//
// The head is gathered here until its blank line, within its byte budget, and
// then handed to Beast's parser in one piece (framing.hpp): the raw bytes are
// kept for the "Authorization" value, which must be compared exactly as sent.
//
// The handler chain first runs up to its route on the I/O thread: refusals
// (403, 401, 404, 405, OPTIONS) need no store and are answered at once. A
// routed request, body read, goes to the pool that makes the store calls (and
// calls the notifier, which may wait on the interface); the answer is posted
// back to the I/O thread to be written. A handler stuck in SQLite thus never
// keeps other connections from being read and answered.

#include "api/session.hpp"

#include "api/answer_head.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
// See framing.hpp.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/read.hpp>
#include <tuple>
#pragma GCC diagnostic pop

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

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string_view reasonPhrase(int status) {
  return sv(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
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

// The path and, for an absolute-form target ("http://host:9119/api/alarms"),
// the authority it names. The path is kept as sent: no decoding.
struct Target {
  std::string_view path;
  std::optional<std::string_view> authority;
};

// Header names and schemes are ASCII; no locale has a say in them.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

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

// sendfile has no MSG_NOSIGNAL: a peer gone mid-answer would raise SIGPIPE,
// which ends a process that does not ignore it. It is held back for the call
// and, when the call raised it, taken.
ssize_t sendNoSignal(int socket, int fd, off_t& offset, off_t size) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = ::sendfile(socket, fd, &offset, static_cast<size_t>(size - offset));
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec none{};
    while (::sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

// The headers of the answer being written, reused: each listener's sessions
// run on its one I/O thread.
thread_local std::vector<std::pair<std::string_view, std::string_view>> headerScratch;

}  // namespace

// The head is written by hand into one string sized once, rather than built
// as Beast's header (a node per field) and serialized, for that costs a fair
// part of an answer: bench/api/bench_head puts a listing's head at 157 ns by
// hand and 1,090 ns through Beast, and the I/O thread answers about 85,000
// kept listings a second (bench/api.sh's 50-connection GET, 11.7 us each), so
// Beast's head would add some 8% to each. The reason phrases are Beast's.
void WriteAnswerHead(std::string& out, const Answer& a, bool close, std::string_view keepAlive) {
  auto& headers = headerScratch;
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
    headers.emplace_back("Keep-Alive"sv, keepAlive);
  }
  std::stable_sort(headers.begin(), headers.end(), [](const auto& x, const auto& y) {
    auto folded = [](char c) { return static_cast<unsigned char>(lowerAscii(c)); };
    return std::ranges::lexicographical_compare(x.first, y.first, {}, folded, folded);
  });
  char status[12];
  const auto statusEnd = std::to_chars(std::begin(status), std::end(status), a.status).ptr;
  const std::string_view reason = reasonPhrase(a.status);
  size_t size = 9 + static_cast<size_t>(statusEnd - status) + 1 + reason.size() + 2 + 2;
  for (const auto& [k, v] : headers) size += k.size() + 2 + v.size() + 2;
  // Sized once, then filled piece by piece.
  out.resize(size);
  char* at = out.data();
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

Session::Session(Owner& owner, tcp::socket socket, PeerAddress peer, bool loopback)
    : owner_(owner),
      socket_(std::move(socket)),
      timer_(owner.io()),
      peer_(peer),
      loopback_(loopback) {}

Session::~Session() {
  owner_.ended(*this);
}

void Session::Start() {
  waitForRequest();
}

void Session::Refuse(Answer answer) {
  finish(std::move(answer), true);
}

void Session::Close() {
  closed_ = true;
  timer_.cancel();
  beast::error_code ec;
  // The connection goes either way; a failure to shut it down changes nothing.
  std::ignore = socket_.shutdown(tcp::socket::shutdown_both, ec);
  std::ignore = socket_.close(ec);
}

// The time limit of what the connection waits for now. Moving it is one
// store: the timer wakes at most once a quantum (the shortest of the two
// limits), or at the limit if that is nearer, and closes the connection once
// it finds the limit passed. A request thus costs the timer queue nothing.
void Session::expiresAfter(Clock::duration limit) {
  const auto now = Clock::now();
  deadline_ = now + limit;
  if (!timerArmed_ || deadline_ < armedFor_) armTimer(now);
}

// No limit while the store works on the request.
void Session::noLimit() {
  deadline_ = Clock::time_point::max();
}

void Session::armTimer(Clock::time_point now) {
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
void Session::waitForRequest() {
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

void Session::startHead() {
  expiresAfter(opts().ioTimeout);
  scanned_ = 0;
  readHead();
}

std::string_view Session::buffered() const {
  auto data = buffer_.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

void Session::readHead() {
  const std::string_view have = buffered();
  const HeadScan scan = ScanHead(have, scanned_, opts().maxHeaderBytes);
  if (scan.state == HeadScan::State::Complete) return onHead(scan.length);
  if (scan.state == HeadScan::State::Bad) return refuse(400);
  scanned_ = have.size();
  socket_.async_read_some(buffer_.prepare(kHeadRead),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return;  // closed, or the head took too long
                            self->buffer_.commit(n);
                            self->readHead();
                          });
}

void Session::onHead(size_t length) {
  const std::string_view head = buffered().substr(0, length);
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts().maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(opts().maxBodyBytes);
  const Framing framing = ParseHead(head, *parser_, opts().maxTargetBytes);
  if (framing.refusal != 0) return refuse(framing.refusal);
  expectContinue_ = framing.expectContinue;
  if (auto auth = RawAuthorization(head)) {
    authorization_ = std::string(*auth);
  } else {
    authorization_.reset();
  }
  buffer_.consume(length);

  const auto& req = parser_->get();
  head_ = req.method() == http::verb::head;
  Answer& a = answer_;
  a = Answer{};
  auto routed = owner_.server().Resolve(request(), a);
  if (!routed) {
    // A body nobody reads would be taken for the next request.
    const bool close = a.close || !parser_->is_done() || !req.keep_alive();
    return finish(std::move(a), close);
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

// The request as the handler chain sees it; views into the parsed message.
Request Session::request() const {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set before any head is read
  const RequestParser& parser = *parser_;
  const auto& req = parser.get();
  Target target = splitTarget(sv(req.target()));
  Request r;
  r.method = sv(req.method_string());
  r.path = target.path;
  if (authorization_) r.authorization = *authorization_;
  if (parser.is_done()) r.body = req.body();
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

void Session::readBody(Server::Routed routed) {
  expiresAfter(opts().ioTimeout);
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the head was read by this parser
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
void Session::dispatch(Server::Routed routed) {
  noLimit();
  asio::post(owner_.pool(), [self = shared_from_this(), routed,
                             work = asio::make_work_guard(owner_.io())]() mutable {
    // Begun by the chain (its CORS headers) on the I/O thread.
    Answer a = std::move(self->answer_);
    try {
      self->owner_.server().Run(routed, self->request(), a);
    } catch (const std::exception&) {
      a = transportAnswer(500);
    }
    // The session is handed back whole, so that only the I/O thread ever
    // lets go of it.
    auto* s = self.get();
    asio::post(s->owner_.io(), [self = std::move(self), a = std::move(a)]() mutable {
      const bool close = a.close || !self->parser_->get().keep_alive();
      self->finish(std::move(a), close);
    });
  });
}

void Session::refuse(int status) {
  head_ = false;
  finish(transportAnswer(status), true);
}

// The head goes out from out_ and the body from the answer itself, in one
// write: a kept listing is never copied.
void Session::finish(Answer a, bool close) {
  answer_ = std::move(a);
  serialize(answer_, close);
  if (answer_.bodyFile && !head_) {
    // A large kept listing goes from its file, as a file server sends one:
    // the head, then the body without a copy through this process.
    expiresAfter(opts().ioTimeout);
    return asio::async_write(socket_, asio::buffer(out_),
                             [self = shared_from_this(), close](beast::error_code ec, size_t) {
                               if (ec) return;
                               self->sendFile(0, close);
                             });
  }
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

void Session::sendFile(off_t offset, bool close) {
  const int fd = answer_.bodyFile->get();
  const auto size = static_cast<off_t>(answer_.Body().size());
  while (offset < size) {
    const ssize_t n = sendNoSignal(socket_.native_handle(), fd, offset, size);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this(), offset, close](beast::error_code ec) {
                           if (ec) return;
                           self->sendFile(offset, close);
                         });
      return;
    }
    // The peer went, or the file cannot be read: the connection ends.
    return Close();
  }
  if (close) return linger();
  waitForRequest();
}

void Session::serialize(const Answer& a, bool close) {
  WriteAnswerHead(out_, a, close, owner_.keepAlive());
}

// After the last answer: no more to send, and what the peer still sends is
// read and dropped for a moment, then the connection goes.
void Session::linger() {
  beast::error_code ec;
  std::ignore = socket_.shutdown(tcp::socket::shutdown_send, ec);  // the reads below end it anyway
  buffer_.clear();
  expiresAfter(kLingerTime);
  drain();
}

void Session::drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kHeadRead),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return;
                            self->drain();
                          });
}

}  // namespace api
