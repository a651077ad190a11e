#pragma once
// Putting the API server on a socket: plain HTTP/1.1 with keep-alive, one
// thread per connection.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/server.hpp"
#include "base/error.hpp"

namespace api {

// Every interface, IPv6 and IPv4 alike; IPv4 alone where IPv6 is missing.
inline constexpr std::string_view kAnyHost = "::";

struct ServeOptions {
  std::string host{kAnyHost};
  int port = 9119;  // 0 picks a free port
  // Connections served at once, each on its own thread; later ones wait for a
  // free thread.
  size_t maxConnections = 1024;
  // A kept-alive connection with no new request for this long is closed, so
  // that abandoned connections give their thread back.
  std::chrono::seconds idleTimeout{120};
  // A started request whose next bytes take longer than this is dropped.
  std::chrono::seconds ioTimeout{30};
  size_t maxBodyBytes = kMaxBodyBytes;
  size_t maxHeaderBytes = 64 << 10;  // request line and headers together
};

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

  // Accepts and serves until Stop; an error when accepting fails.
  base::Result<void> Run();

  // From any thread: ends Run, closes every connection and waits until their
  // threads are done. Run returns once they are.
  void Stop();

  // Connections open right now (served or waiting for a thread).
  size_t OpenConnections() const;

 private:
  class Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

// Host mode: prints "API server listening on :9119", then serves on a thread
// of its own. If listening or serving fails it prints "API server error: ..."
// and that thread ends; the program goes on without the API. The thread is
// detached on purpose and ends with the process (there is no orderly
// shutdown); the server and the listener it holds are never freed.
void StartServerThread(db::AlarmStore& store, std::string password, Notifier notify,
                       ServeOptions options = {});

}  // namespace api
