// How the API is put on a socket.
//
// One I/O thread runs an Asio io_context that accepts, reads, parses and
// writes for every connection; each connection is a Session (session.hpp).
//
// Connections never take the last descriptors: an accepted socket whose
// number reaches into the reserve below the open-files limit is closed at
// once, and a full table pauses accepting briefly instead of spinning. Nor
// does one peer take all the others': an address that holds its share
// (perPeerConnections) has the next one answered 503 and closed.

#include <utility>  // first: Boost 1.74's Asio uses std::exchange without including it

#include "api/http_listener.hpp"

#include "api/session_memory.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <tuple>

#include "api/session.hpp"
#include "base/fd.hpp"
#include "base/stderr.hpp"

namespace api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A full descriptor table is tried again after this long.
constexpr auto kAcceptRetry = 100ms;
// Memory goes back to the system once this many connections have ended since
// the most held, half of them at least, and a moment after the last of them.
constexpr size_t kTrimDrop = 1000;
constexpr auto kTrimDelay = 1s;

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

PeerAddress peerAddress(const sockaddr_storage& addr) {
  PeerAddress p{};
  if (addr.ss_family == AF_INET6) {
    std::memcpy(p.data(), &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, p.size());
  } else if (addr.ss_family == AF_INET) {
    p[10] = p[11] = 0xff;
    std::memcpy(p.data() + 12, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, 4);
  }
  return p;
}

}  // namespace

class HttpListener::Impl final : public Session::Owner {
 public:
  Impl(const Server& server, ServeOptions opts, base::UniqueFd fd, bool v6)
      : server_(server),
        opts_(std::move(opts)),
        keepAlive_(fmt::format("timeout={}, max=2147483647", opts_.idleTimeout.count())),
        pool_(std::max<size_t>(1, opts_.storeThreads)),
        acceptor_(io_),
        retry_(io_),
        trim_(io_) {
    acceptor_.assign(v6 ? tcp::v6() : tcp::v4(), fd.get());
    (void)fd.release();  // the acceptor holds it now
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      fdLimit_ = static_cast<size_t>(lim.rlim_cur);
    }
  }

  ~Impl() override {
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

  const Server& server() const override { return server_; }
  const ServeOptions& options() const override { return opts_; }
  asio::io_context& io() override { return io_; }
  asio::thread_pool& pool() override { return pool_; }
  std::string_view keepAlive() const override { return keepAlive_; }
  void ended(Session& s) override;

 private:
  void accept();
  void onReadable();
  void serve(base::UniqueFd fd, const sockaddr_storage& peer);
  void trimSoon();

  const Server& server_;
  const ServeOptions opts_;
  const std::string keepAlive_;
  std::atomic<size_t> open_{0};
  bool destroying_ = false;
  // I/O thread only: every session, and how many each address holds.
  std::unordered_set<Session*> sessions_;
  std::map<PeerAddress, size_t> perPeer_;
  // Declared after what sessions touch when they end, so that handlers the
  // context still holds at destruction find it there.
  asio::io_context io_{1};
  asio::thread_pool pool_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  // The most connections held since memory was last given back (see trimSoon).
  size_t peakOpen_ = 0;
  asio::steady_timer trim_;
  bool trimArmed_ = false;
  size_t fdLimit_ = 0;  // 0: no limit known
  bool stopping_ = false;
  bool paused_ = false;  // at maxConnections, waiting for one to end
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
    base::UniqueFd fd(base::RetryOnEintr([&] {
      return ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    }));
    if (!fd) {
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: the waiting connections stay queued
      // until some are free again.
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (fdLimit_ > 0 && static_cast<size_t>(fd.get()) + opts_.fdReserve >= fdLimit_) continue;
    serve(std::move(fd), peer);
  }
  accept();
}

void HttpListener::Impl::serve(base::UniqueFd fd, const sockaddr_storage& peer) {
  const PeerAddress address = peerAddress(peer);
  size_t held = 0;
  if (auto it = perPeer_.find(address); it != perPeer_.end()) held = it->second;
  // Refusals are sessions too, while their answer lingers; a peer that opens
  // them faster than they end gets no answer beyond twice its share.
  if (opts_.perPeerConnections > 0 && held >= 2 * opts_.perPeerConnections) return;
  int yes = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  beast::error_code ec;
  tcp::socket socket(io_);
  if (socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec)) return;
  (void)fd.release();  // the socket holds it now
  // Apart from the common heap: see session_memory.hpp.
  auto session = std::allocate_shared<Session>(SessionAllocator<Session>(), *this,
                                               std::move(socket), address, loopbackPeer(peer));
  sessions_.insert(session.get());
  ++open_;
  peakOpen_ = std::max(peakOpen_, open_.load());
  if (opts_.perPeerConnections > 0) ++perPeer_[address];
  if (opts_.perPeerConnections > 0 && held >= opts_.perPeerConnections) {
    Answer a;
    SetCORSHeaders(a);
    writeError(a, 503, kTooManyFromPeer);
    return session->Refuse(std::move(a));
  }
  session->Start();
}

void HttpListener::Impl::ended(Session& s) {
  if (destroying_) return;
  sessions_.erase(&s);
  --open_;
  if (opts_.perPeerConnections > 0) {
    if (auto it = perPeer_.find(s.peer()); it != perPeer_.end() && --it->second == 0) {
      perPeer_.erase(it);
    }
  }
  if (paused_ && !stopping_) {
    paused_ = false;
    accept();
  }
  if (peakOpen_ - open_ >= kTrimDrop && open_ <= peakOpen_ / 2) trimSoon();
}

// Thousands of connections that came and went leave their memory free but
// held, in the allocator's heap and arenas, scattered among what is still in
// use: once they are mostly gone, and the drop has settled, it goes back to
// the system. Rare and cheap next to the connections themselves.
void HttpListener::Impl::trimSoon() {
  if (trimArmed_ || stopping_) return;
  trimArmed_ = true;
  trim_.expires_after(kTrimDelay);
  trim_.async_wait([this](beast::error_code ec) {
    trimArmed_ = false;
    if (ec || stopping_) return;
    sessions_.rehash(0);
    ::malloc_trim(0);
    peakOpen_ = open_;
  });
}

void HttpListener::Impl::stop() {
  asio::post(io_, [this] {
    stopping_ = true;
    beast::error_code ec;
    std::ignore = acceptor_.close(ec);  // closing anyway
    retry_.cancel();
    trim_.cancel();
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
  base::UniqueFd fd;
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
  base::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("socket");
  int yes = 1, no = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (ai->ai_family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) return fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = addr.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                  : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return Bound{std::move(fd), ai->ai_family == AF_INET6, bound};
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
    // The descriptor is the acceptor's from here, or closed if it cannot be.
    auto impl = std::make_unique<Impl>(server, std::move(options), std::move(bound->fd), bound->v6);
    return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl), bound->port));
  } catch (const std::exception& e) {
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
