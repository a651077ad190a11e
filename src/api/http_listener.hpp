#pragma once
// Putting the API server on a socket: plain HTTP/1.1 with keep-alive, every
// connection served by one I/O thread, store calls on a small pool.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/routes.hpp"
#include "base/error.hpp"

namespace api {

// Every interface, IPv6 and IPv4 alike; IPv4 alone where IPv6 is missing.
inline constexpr std::string_view kAnyHost = "::";

struct ServeOptions {
  std::string host{kAnyHost};
  int port = 9119;  // 0 picks a free port
  // Connections held at once; beyond that new ones wait in the accept queue
  // until one ends. 0: as many as the descriptors allow (see fdReserve).
  size_t maxConnections = 0;
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::seconds idleTimeout{120};
  // A request whose head (or, after it, whose body) is not all there this
  // long after it began is dropped; so is an answer the peer does not take.
  std::chrono::seconds ioTimeout{30};
  size_t maxBodyBytes = kMaxBodyBytes;
  size_t maxHeaderBytes = 64 << 10;  // request line and headers together
  size_t maxTargetBytes = 8 << 10;   // the request target alone: 414 beyond it
  // Connections one peer address may hold at once; the next is answered 503
  // and closed. The refusals count too while they linger, and beyond twice
  // the share a connection is closed unanswered. 0: no such limit.
  size_t perPeerConnections = 256;
  // Descriptors below the open-files limit that connections never take: the
  // database, children and the terminal need them. A connection that would
  // take one is accepted and closed at once.
  size_t fdReserve = 64;
  // Threads that run the handlers, and so the store calls. Enough for the
  // writes of many connections to wait at once and be committed as one group;
  // an idle thread only waits on the pool's queue.
  size_t storeThreads = 32;
};

// The body of the 503 for a peer that holds its share of connections.
inline constexpr std::string_view kTooManyFromPeer = "too many connections from this address";

class HttpListener {
 public:
  // Binds and listens; the error says why when the address cannot be had.
  // `server` must outlive the listener.
  static base::Result<std::unique_ptr<HttpListener>> Bind(const Server& server,
                                                          ServeOptions options = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int Port() const { return port_; }

  // Accepts and serves on the calling thread until Stop; an error when
  // accepting fails for good.
  base::Result<void> Run();

  // From any thread: ends Run, closes every connection and lets handlers that
  // are running finish. Run returns once they have.
  void Stop();

  // Connections open right now.
  size_t OpenConnections() const;

 private:
  class Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

// Raises the soft limit on open files to the hard limit, so that many
// connections can be held at once.
void RaiseOpenFilesLimit();

// Host mode: prints "API server listening on :9119" (with a note when no
// password keeps the API to this machine), then serves on a thread of its
// own. If listening or serving fails it prints "API server error: ..." and
// that thread ends; the program goes on without the API. The thread is
// detached on purpose and ends with the process (there is no orderly
// shutdown); the server and the listener it holds are never freed.
// `failed`, when given, also gets the "API server error: ..." text, so that
// the interface can show it while it holds the terminal.
void StartServerThread(db::AlarmStore& store, std::string password, Notifier notify,
                       ServeOptions options = {},
                       std::function<void(const std::string&)> failed = {});

}  // namespace api
