#pragma once
// The alarm API of host mode: six routes over the alarm store, an optional
// bearer password and permissive CORS headers. The handler chain works on
// plain request and answer values; http_listener.hpp puts it on a socket.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/kept_listing.hpp"
#include "base/fd.hpp"
#include "db/alarm.hpp"
#include "db/change.hpp"

namespace api {

// Called after every successful change with what it changed, before the
// answer is written. Called on a store thread: it should only pass the
// notice on.
using Notifier = std::function<void(const db::Change&)>;

// Where a request came from, as the transport saw it.
struct Network {
  bool loopbackPeer = false;               // 127.0.0.0/8, ::1 or IPv4-mapped loopback
  std::optional<std::string_view> host;    // the Host header
  std::optional<std::string_view> origin;  // the first Origin header
};

// A request as the handlers see it; the views live as long as the call.
struct Request {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> authorization;  // first "Authorization" value
  std::string_view body;
  // Set by the transport for every request off a socket; a request built in
  // the process itself has no peer to check.
  std::optional<Network> network;
};

// An answer before it goes on the wire.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes that many answers share (a kept listing), sent in place of `body`
  // without being copied.
  std::shared_ptr<const std::string> sharedBody;
  // The same bytes as `sharedBody`, in a file of their own, for the transport
  // to send from the file (sendfile) rather than from memory.
  std::shared_ptr<const base::UniqueFd> bodyFile;
  // The connection ends after this answer.
  bool close = false;

  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : body; }

  void SetHeader(std::string_view name, std::string_view value);
  const std::string* Header(std::string_view name) const;
};

// Status 413 answer of the transport for a body over this size.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr std::string_view kBodyTooLarge = "request body too large";

// Sets "Content-Type: application/json", the status, and the encoded JSON
// followed by one newline.
void writeJSON(Answer& w, int status, std::string_view encoded);
// writeJSON with a body that is already encoded, newline and all, and shared.
void writeJSON(Answer& w, int status, std::shared_ptr<const std::string> body);
// writeJSON with the error body {"error": message}.
void writeError(Answer& w, int status, std::string_view message);
// The three CORS headers that every answer carries.
void SetCORSHeaders(Answer& w);

class Server {
 public:
  using HandlerFunc = std::function<void(const Request&, Answer&)>;

  // The store is shared, not owned: it must outlive the server.
  static std::unique_ptr<Server> New(db::AlarmStore& store, std::string password, Notifier notify);

  // The chain that is served: CORS outermost, then the password check (only
  // when a password is set), then the router.
  const HandlerFunc& Handler() const { return handler_; }

  // Runs one request through the chain; the answer's body is its own.
  Answer Handle(const Request& req) const;

  using Route = void (Server::*)(const Request&, std::string_view id, Answer&) const;
  // A request that reached a route: the handler and its path parameter.
  struct Routed {
    Route handle;
    std::string_view id;
  };

  // The chain up to the route, which needs no store: CORS, the local-only
  // rule, OPTIONS, the password, routing. Either the answer is made (nothing
  // returned) or the route to run is named. Cheap, so the transport runs it on
  // its own thread and hands only routed requests to the store's threads.
  std::optional<Routed> Resolve(const Request& req, Answer& w) const;
  // Runs a routed request's handler: the store calls happen here.
  void Run(const Routed& routed, const Request& req, Answer& w) const;

  // Whether a password is set; without one only this machine may connect.
  bool HasPassword() const { return !password_.empty(); }

  // The body of every refusal of the local-only rule.
  static constexpr std::string_view kLocalOnly =
      "no API password is set: only this machine may use the API";

 private:
  struct RouteEntry {
    std::string_view method;
    std::string_view pattern;  // segments; "{id}" is one non-empty segment
    Route handle;
  };

  Server(db::AlarmStore& store, std::string password, Notifier notify);

  std::optional<Routed> route(const Request& req, Answer& w) const;
  bool authorized(const Request& req) const;
  bool localOnlyAllows(const Network& n) const;
  void notify(const db::Change& change) const;

  void listAlarms(const Request& req, std::string_view id, Answer& w) const;
  void getAlarm(const Request& req, std::string_view id, Answer& w) const;
  void createAlarm(const Request& req, std::string_view id, Answer& w) const;
  void updateAlarm(const Request& req, std::string_view id, Answer& w) const;
  void deleteAlarm(const Request& req, std::string_view id, Answer& w) const;
  void toggleAlarm(const Request& req, std::string_view id, Answer& w) const;

  // Parses the id and reads the stored alarm, answering 400, 404, 500 or 503 itself.
  std::optional<db::Alarm> existing(std::string_view id, Answer& w) const;

  static const std::array<RouteEntry, 6> kRoutes;

  db::AlarmStore& store_;
  const std::string password_;
  const Notifier notify_;
  const std::string hostName_;  // this machine's name, lower case
  HandlerFunc handler_;
  // The listing's answer and each alarm's, kept while nothing else is written.
  mutable KeptListing kept_;
};

}  // namespace api
