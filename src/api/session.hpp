#pragma once
// One connection of the API listener: reads requests, runs them through the
// handler chain and writes the answers, all as chained asynchronous operations
// on the listener's I/O thread, so an idle or slow peer costs a few hundred
// bytes and no thread. Store calls go to the listener's pool.

#include <utility>  // first: Boost 1.74's Asio uses std::exchange without including it

#include <sys/types.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/framing.hpp"
#include "api/http_listener.hpp"
#include "api/routes.hpp"
#include "api/session_memory.hpp"

namespace api {

// A peer's address as 16 bytes, an IPv4 one in its IPv6-mapped form, so that
// both forms of one address are one peer.
using PeerAddress = std::array<unsigned char, 16>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The listener as its sessions see it: touched on the I/O thread only,
  // except for the pool.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual const Server& server() const = 0;
    virtual const ServeOptions& options() const = 0;
    virtual boost::asio::io_context& io() = 0;
    virtual boost::asio::thread_pool& pool() = 0;
    // The value of every kept-alive answer's "Keep-Alive" header.
    virtual std::string_view keepAlive() const = 0;
    // From the session's destructor.
    virtual void ended(Session& session) = 0;
  };

  Session(Owner& owner, boost::asio::ip::tcp::socket socket, PeerAddress peer, bool loopback);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves requests until the peer goes, a limit passes or an answer closes.
  void Start();
  // Answers at once without reading a request, then closes.
  void Refuse(Answer answer);
  // Ends the connection now (the listener is stopping).
  void Close();

  const PeerAddress& peer() const { return peer_; }

 private:
  using Clock = std::chrono::steady_clock;

  const ServeOptions& opts() const { return owner_.options(); }
  void expiresAfter(Clock::duration limit);
  void noLimit();
  void armTimer(Clock::time_point now);

  void waitForRequest();
  void startHead();
  std::string_view buffered() const;
  void readHead();
  void onHead(size_t length);
  Request request() const;
  void readBody(Server::Routed routed);
  void dispatch(Server::Routed routed);
  void refuse(int status);
  void finish(Answer a, bool close);
  void serialize(const Answer& a, bool close);
  void sendFile(off_t offset, bool close);
  void linger();
  void drain();

  Owner& owner_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_;  // of the current wait
  Clock::time_point armedFor_;  // when the timer wakes
  uint64_t timerWaits_ = 0;     // the number of the timer's current wait
  bool timerArmed_ = false;
  bool closed_ = false;
  boost::beast::basic_flat_buffer<SessionAllocator<char>> buffer_;
  std::optional<RequestParser> parser_;
  std::optional<std::string> authorization_;
  Answer answer_;  // what the chain has made of the current request so far
  std::string out_;
  size_t scanned_ = 0;
  size_t drained_ = 0;
  const PeerAddress peer_;
  const bool loopback_;
  bool head_ = false;
  bool expectContinue_ = false;
};

}  // namespace api
