// The prebuilt HTTP library is declaration-only in its header; the build sets
// the same feature macros it was compiled with so that its types match.
#include "api/serve.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "base/stderr.hpp"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;

int toMillis(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<int64_t>(d.count(), std::numeric_limits<int>::max()));
}

// Per request, on the connection's own thread: whether our chain wrote the
// answer (else the library did, for a request it refused), and whether the
// connection must be closed after it (unread body, broken framing).
thread_local bool t_answered = false;
thread_local bool t_closeAfter = false;

// A connection's byte stream for the library: reads are buffered, writes are
// gathered and sent in one go before the next read or at the end of the
// request (so headers and body leave in one segment), the request line and
// headers are held to a byte budget and kept as sent, and every wait has a
// time limit.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, const ServeOptions& o) : fd_(fd), opts_(o) {}

  // Waits for the first byte of the next request; false on idle timeout,
  // close or error.
  bool WaitForRequest() {
    if (pos_ < len_) return true;
    return waitFor(POLLIN, opts_.idleTimeout);
  }

  void BeginRequest() {
    head_.clear();
    inHeaders_ = true;
  }

  // The first "Authorization" value of the current request exactly as sent:
  // the library hands header values on percent-decoded, which would let
  // "Bearer%20pw" pass and keep a password with a "%" in it from ever
  // matching. Leading blanks are not part of a value; trailing ones are kept.
  // Lines are taken as the library takes them: up to the first line that is
  // CRLF alone, skipping lines that do not end in CRLF.
  std::optional<std::string_view> RawAuthorization() const {
    constexpr std::string_view name = "Authorization";
    std::string_view head = head_;
    size_t start = head.find('\n');  // past the request line
    while (start != std::string_view::npos) {
      ++start;
      size_t end = head.find('\n', start);
      if (end == std::string_view::npos) break;
      std::string_view line = head.substr(start, end - start);
      start = end;
      if (!line.ends_with('\r')) continue;
      line.remove_suffix(1);
      if (line.empty()) break;
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        return value;
      }
    }
    return std::nullopt;
  }

  bool Flush() {
    size_t off = 0;
    while (off < out_.size() && !failed_) {
      ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(POLLOUT, opts_.ioTimeout)) failed_ = true;
      } else {
        failed_ = true;
      }
    }
    out_.clear();
    return !failed_;
  }

  bool Failed() const { return failed_; }

  bool is_readable() const override { return pos_ < len_ || waitFor(POLLIN, opts_.ioTimeout); }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (!out_.empty() && !Flush()) return -1;
    if (pos_ == len_) {
      if (!waitFor(POLLIN, opts_.ioTimeout)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    if (inHeaders_) {
      // Until the line of CRLF alone that ends the headers for the library,
      // keep every byte, within the budget.
      for (size_t i = 0; i < n; ++i) {
        char c = buf_[pos_ + i];
        head_ += c;
        if (c == '\n' && head_.size() >= 3 && head_.ends_with("\n\r\n")) {
          inHeaders_ = false;
          n = i + 1;
          break;
        }
      }
      if (inHeaders_ && head_.size() > opts_.maxHeaderBytes) return -1;
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    out_.append(ptr, size);
    if (out_.size() >= (64u << 10) && !Flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  bool waitFor(short events, std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    for (;;) {
      pollfd p{fd_, events, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      int r = ::poll(&p, 1, toMillis(left));
      if (r > 0) return true;  // readable, writable, or hung up: the call says which
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  const int fd_;
  const ServeOptions& opts_;
  char buf_[16 << 10];
  size_t pos_ = 0, len_ = 0;
  std::string out_;
  bool failed_ = false;
  std::string head_;  // request line and headers of the current request
  bool inHeaders_ = true;
};

// The stream of the connection this thread serves, for the raw headers.
thread_local const ConnStream* t_stream = nullptr;

// A thread per connection, up to a cap; connections beyond it wait for a
// thread to come free. A thread that finishes a connection takes the next
// waiting one before it ends.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t cap) : cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (live_ >= cap_) {
      waiting_.push_back(std::move(fn));
      return;
    }
    ++live_;
    lock.unlock();
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task] { work(std::move(*task)); }).detach();
    } catch (const std::system_error&) {
      fn = std::move(*task);
      // No thread to be had: a running thread serves it next, or, with none
      // running, the accepting thread serves it itself.
      lock.lock();
      if (--live_ > 0) {
        waiting_.push_back(std::move(fn));
        return;
      }
      lock.unlock();
      fn();
    }
  }

  // Waits until every connection task has run (they end quickly once the
  // listener has closed their sockets).
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return live_ == 0 && waiting_.empty(); });
  }

 private:
  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --live_;
        // Notified under the lock: once it is released this thread touches
        // nothing of the queue, which may then be destroyed.
        idle_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> waiting_;
  size_t live_ = 0;
};

std::string reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

void writePlainError(Answer& a, int status) {
  a.SetHeader("Content-Type", "text/plain; charset=utf-8");
  a.status = status;
  a.body = fmt::format("{} {}\n", status, reasonPhrase(status));
}

void copyAnswer(Answer&& a, httplib::Response& res) {
  res.status = a.status;
  for (auto& [k, v] : a.headers) res.set_header(k, v);
  res.body = std::move(a.body);
}

}  // namespace

class HttpListener::Impl final : public httplib::Server {
 public:
  Impl(const api::Server& api, ServeOptions opts) : api_(api), opts_(std::move(opts)) {
    new_task_queue = [cap = opts_.maxConnections] { return new ConnectionThreads(cap); };
    set_tcp_nodelay(true);
    set_payload_max_length(opts_.maxBodyBytes);
    set_keep_alive_timeout(opts_.idleTimeout.count());
    set_keep_alive_max_count(std::numeric_limits<int>::max());
    set_read_timeout(opts_.ioTimeout);
    set_write_timeout(opts_.ioTimeout);
    // Plain SO_REUSEADDR: a quick restart binds again, while a second instance
    // finds the port taken (no SO_REUSEPORT). An IPv6 socket takes IPv4 too,
    // whatever the system's default for that is.
    set_socket_options([](socket_t sock) {
      int yes = 1, no = 0;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      int domain = 0;
      socklen_t len = sizeof domain;
      if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      }
      ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });

    // Requests with a body come here once the library has framed it; the
    // body is read through a receiver that holds it to the size limit, also
    // when it arrives chunked or compressed.
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      std::string body;
      bool tooLarge = false;
      bool ok = reader([&](const char* data, size_t n) {
        if (body.size() + n > opts_.maxBodyBytes) {
          tooLarge = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (!ok) {
        // The rest of the body is unread: the connection cannot go on.
        t_closeAfter = true;
        t_answered = true;
        Answer a;
        setCORSHeaders(a);
        if (tooLarge || res.status == 413) {
          writeError(a, 413, kBodyTooLarge);
        } else {
          writePlainError(a, 400);
        }
        res.headers.clear();
        copyAnswer(std::move(a), res);
        return;
      }
      dispatch(req, res, body);
    };
    // Every path reaches our own router, which answers 404 and 405 itself.
    const std::string any = "[\\s\\S]*";
    Post(any, withBody);
    Put(any, withBody);
    Patch(any, withBody);
    Delete(any, withBody);

    set_pre_routing_handler([this](const httplib::Request& creq, httplib::Response& res) {
      // The request object belongs to the library's loop and is not const
      // there. Ranges and compression would alter the JSON on the wire, and
      // form-data parsing is not wanted: the body is JSON or nothing.
      auto& req = const_cast<httplib::Request&>(creq);
      req.ranges.clear();
      req.headers.erase("Accept-Encoding");
      req.headers.erase("Content-Type");
      bool length = req.has_header("Content-Length");
      bool hasBody = (length && req.get_header_value("Content-Length") != "0") ||
                     req.has_header("Transfer-Encoding");
      // A request without Content-Length or Transfer-Encoding has no body
      // (the library would otherwise wait for the connection to end).
      bool readable = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                      (req.method == "DELETE" && length);
      if (hasBody && readable) return HandlerResponse::Unhandled;
      // A body we do not read would be taken for the next request.
      if (hasBody) t_closeAfter = true;
      dispatch(req, res, {});
      return HandlerResponse::Handled;
    });

    // Answers the library makes itself (malformed request, body too large,
    // target too long) get the CORS headers, a body, and a closed connection.
    set_error_handler(HandlerWithResponse([](const httplib::Request& creq, httplib::Response& res) {
      if (t_answered) return HandlerResponse::Unhandled;
      auto& req = const_cast<httplib::Request&>(creq);
      req.ranges.clear();
      req.headers.erase("Accept-Encoding");
      t_closeAfter = true;
      Answer a;
      setCORSHeaders(a);
      if (res.status == 413) {
        writeError(a, 413, kBodyTooLarge);
      } else {
        writePlainError(a, res.status);
      }
      res.headers.clear();
      copyAnswer(std::move(a), res);
      return HandlerResponse::Handled;
    }));

    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      t_answered = false;
      res.status = 500;
    });
  }

  bool bindTo(const std::string& host) {
    if (opts_.port == 0) {
      int port = bind_to_any_port(host);
      if (port <= 0) return false;
      boundPort_ = port;
    } else {
      if (!bind_to_port(host, opts_.port)) return false;
      boundPort_ = opts_.port;
    }
    // A deeper accept queue than the library's, for bursts of connections.
    ::listen(svr_sock_, 1024);
    return true;
  }

  int boundPort() const { return boundPort_; }

  void stopAll() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }

  size_t openConnections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res, std::string_view body) {
    api::Request r;
    r.method = req.method;
    r.path = req.path;
    r.body = body;
    if (t_stream) r.authorization = t_stream->RawAuthorization();
    Answer a;
    api_.Handler()(r, a);
    t_answered = true;
    copyAnswer(std::move(a), res);
  }

  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(sock);
        return false;
      }
      conns_.insert(sock);
    }
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    bool ok = true;
    {
      ConnStream strm(sock, opts_);
      t_stream = &strm;
      while (strm.WaitForRequest()) {
        strm.BeginRequest();
        t_answered = false;
        t_closeAfter = false;
        bool closed = false;
        ok = process_request(strm, false, closed, [](httplib::Request&) {});
        strm.Flush();
        if (!ok || closed || t_closeAfter || strm.Failed()) break;
      }
      t_stream = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      conns_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const api::Server& api_;
  const ServeOptions opts_;
  int boundPort_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::set<int> conns_;
};

namespace {

// The address as messages show it: ":9119" for every interface.
std::string addressText(const ServeOptions& o) {
  if (o.host == kAnyHost || o.host == "0.0.0.0") return fmt::format(":{}", o.port);
  return fmt::format("{}:{}", o.host, o.port);
}

}  // namespace

base::Result<std::unique_ptr<HttpListener>> HttpListener::Bind(const Server& server,
                                                               ServeOptions options) {
  auto impl = std::make_unique<Impl>(server, options);
  errno = 0;
  bool bound = impl->bindTo(options.host);
  // Without IPv6 the wildcard of IPv4 alone; a taken port stays an error.
  if (!bound && options.host == kAnyHost && errno != EADDRINUSE) {
    errno = 0;
    bound = impl->bindTo("0.0.0.0");
  }
  if (!bound) {
    int err = errno;
    std::string where = addressText(options);
    if (err == 0) return base::Fail(fmt::format("listen tcp {}: cannot listen", where));
    return base::Fail(fmt::format("listen tcp {}: bind: {}", where, std::strerror(err)));
  }
  int port = impl->boundPort();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl), port));
}

HttpListener::HttpListener(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

HttpListener::~HttpListener() = default;

base::Result<void> HttpListener::Run() {
  if (!impl_->listen_after_bind()) return base::Fail("accept: the listener failed");
  return {};
}

void HttpListener::Stop() {
  impl_->stopAll();
}

size_t HttpListener::OpenConnections() const {
  return impl_->openConnections();
}

void StartServerThread(db::AlarmStore& store, std::string password, Notifier notify,
                       ServeOptions options) {
  std::string where = addressText(options);
  std::thread([&store, password = std::move(password), notify = std::move(notify),
               options = std::move(options), where]() mutable {
    base::WriteStderr(fmt::format("API server listening on {}\n", where));
    auto server = Server::New(store, std::move(password), std::move(notify));
    auto listener = HttpListener::Bind(*server, std::move(options));
    if (!listener) {
      base::WriteStderr(fmt::format("API server error: {}\n", listener.error().message()));
      return;
    }
    // Kept until the process ends and never destroyed, not even by exit:
    // connection threads may use them up to the last moment.
    static auto* keptMu = new std::mutex;
    static auto* kept =
        new std::vector<std::pair<std::unique_ptr<Server>, std::unique_ptr<HttpListener>>>;
    HttpListener* l = listener->get();
    {
      std::lock_guard lock(*keptMu);
      kept->emplace_back(std::move(server), std::move(*listener));
    }
    if (auto r = l->Run(); !r) {
      base::WriteStderr(fmt::format("API server error: {}\n", r.error().message()));
    }
  }).detach();
}

}  // namespace api
