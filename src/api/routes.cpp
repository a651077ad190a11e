#include "api/routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <algorithm>

#include <fmt/format.h>

#include "api/wire.hpp"
#include "db/limits.hpp"

namespace api {

using namespace std::string_view_literals;
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";

// Equality of two texts in time that depends only on their lengths, so that
// the password cannot be guessed byte by byte from answer times.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// Matches a path against a pattern segment by segment; `id` gets the segment
// that stands for "{id}".
bool matchPath(std::string_view pattern, std::string_view path, std::string_view& id) {
  while (!pattern.empty() && !path.empty()) {
    if (pattern.front() != '/' || path.front() != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    size_t pe = pattern.find('/'), se = path.find('/');
    std::string_view pseg = pattern.substr(0, pe), sseg = path.substr(0, se);
    if (pseg == "{id}") {
      if (sseg.empty()) return false;
      id = sseg;
    } else if (pseg != sseg) {
      return false;
    }
    pattern.remove_prefix(pseg.size());
    path.remove_prefix(sseg.size());
  }
  return pattern.empty() && path.empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An address of this machine's loopback: 127.0.0.0/8, ::1, or the IPv4-mapped
// form of the former. `text` is the bare address, without brackets.
bool isLoopbackAddress(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Splits "name[:port]" or "[v6][:port]" into the name; nothing when the port
// part is not digits or the brackets do not close.
std::optional<std::string_view> hostOf(std::string_view authority) {
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // unbracketed v6
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return host;
}

bool isLoopbackName(std::string_view host) {
  std::string h = lower(host);
  return h == "localhost" || isLoopbackAddress(h);
}

// "http://localhost[:port]", "http://127.x.x.x[:port]" or "http://[::1][:port]".
bool isLoopbackOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  auto host = hostOf(origin.substr(kScheme.size()));
  if (!host) return false;
  std::string h = lower(*host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return h == "::1" && origin.substr(kScheme.size()).starts_with('[');
}

std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return lower(name);
}

// A store call that failed. A busy or damaged database is a 503: the first
// passes, the second needs mending, and neither is a fault of the request.
// Otherwise 500 with what failed and, when the store gave one, its cause in a
// few words; a whole message may name files, so without a cause it stays out.
void writeStoreError(Answer& w, std::string_view what, const base::Error& e) {
  switch (e.code()) {
    case base::Error::Code::Busy:
      return writeError(w, 503, "database is busy");
    case base::Error::Code::Damaged:
      return writeError(w, 503, "database is damaged");
    default:
      break;
  }
  if (e.cause() != e.message()) return writeError(w, 500, fmt::format("{}: {}", what, e.cause()));
  writeError(w, 500, what);
}

// A stored alarm that could not be read: gone (or any failure the store does
// not tell apart) is a 404; a row that is there but unreadable is not.
void writeReadError(Answer& w, int64_t id, const base::Error& e) {
  switch (e.code()) {
    case base::Error::Code::Unreadable:
      return writeError(w, 500, fmt::format("alarm {} could not be read", id));
    case base::Error::Code::Busy:
    case base::Error::Code::Damaged:
      return writeStoreError(w, "", e);
    default:
      return writeError(w, 404, "alarm not found");
  }
}

// Header names and schemes are ASCII; no locale has a say in them.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

void writeText(Answer& w, int status, std::string_view text) {
  w.SetHeader("Content-Type"sv, "text/plain; charset=utf-8"sv);
  w.status = status;
  w.sharedBody.reset();
  w.bodyFile.reset();
  w.body = text;
}

}  // namespace

void Answer::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

const std::string* Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return &v;
  }
  return nullptr;
}

void writeJSON(Answer& w, int status, std::string_view encoded) {
  w.SetHeader("Content-Type"sv, "application/json"sv);
  w.status = status;
  w.sharedBody.reset();
  w.bodyFile.reset();
  w.body.reserve(encoded.size() + 1);
  w.body.assign(encoded);
  w.body += '\n';
}

void writeJSON(Answer& w, int status, std::shared_ptr<const std::string> body) {
  w.SetHeader("Content-Type"sv, "application/json"sv);
  w.status = status;
  w.body.clear();
  w.bodyFile.reset();
  w.sharedBody = std::move(body);
}

void writeError(Answer& w, int status, std::string_view message) {
  writeJSON(w, status, EncodeError(message));
}

void SetCORSHeaders(Answer& w) {
  // Room for the headers an answer usually has, in the order they go on the wire.
  w.headers.reserve(6);
  w.SetHeader("Access-Control-Allow-Headers"sv, "Content-Type, Authorization"sv);
  w.SetHeader("Access-Control-Allow-Methods"sv, "GET, POST, PUT, PATCH, DELETE, OPTIONS"sv);
  w.SetHeader("Access-Control-Allow-Origin"sv, "*"sv);
}

// One table: method, path pattern, handler.
const std::array<Server::RouteEntry, 6> Server::kRoutes{{
    {"GET", "/api/alarms", &Server::listAlarms},
    {"GET", "/api/alarms/{id}", &Server::getAlarm},
    {"POST", "/api/alarms", &Server::createAlarm},
    {"PUT", "/api/alarms/{id}", &Server::updateAlarm},
    {"DELETE", "/api/alarms/{id}", &Server::deleteAlarm},
    {"PATCH", "/api/alarms/{id}/toggle", &Server::toggleAlarm},
}};

std::unique_ptr<Server> Server::New(db::AlarmStore& store, std::string password, Notifier notify) {
  return std::unique_ptr<Server>(new Server(store, std::move(password), std::move(notify)));
}

Server::Server(db::AlarmStore& store, std::string password, Notifier notify)
    : store_(store),
      password_(std::move(password)),
      notify_(std::move(notify)),
      hostName_(machineName()),
      kept_(store) {
  handler_ = [this](const Request& req, Answer& w) {
    if (auto routed = Resolve(req, w)) Run(*routed, req, w);
  };
}

std::optional<Server::Routed> Server::Resolve(const Request& req, Answer& w) const {
  SetCORSHeaders(w);
  // Without a password the API belongs to this machine alone: other peers,
  // pages of other sites (Origin) and names that only resolve here by a
  // rebinding trick (Host) are refused, preflights included.
  if (password_.empty() && req.network && !localOnlyAllows(*req.network)) {
    writeError(w, 403, kLocalOnly);
    // Another machine gets nothing more on this connection either.
    w.close = !req.network->loopbackPeer;
    return std::nullopt;
  }
  if (req.method == "OPTIONS"sv) {
    w.status = 204;
    return std::nullopt;
  }
  if (!password_.empty() && !authorized(req)) {
    writeError(w, 401, "invalid or missing authorization");
    return std::nullopt;
  }
  auto routed = route(req, w);
  if (!routed) return routed;
  // A listing, or an alarm in it, known to be current needs no store thread.
  if (routed->handle == &Server::listAlarms) {
    if (auto kept = kept_.Quick(); kept.body) {
      writeJSON(w, 200, std::move(kept.body));
      w.bodyFile = std::move(kept.file);
      return std::nullopt;
    }
  } else if (routed->handle == &Server::getAlarm) {
    if (auto id = ParseID(routed->id)) {
      if (auto kept = kept_.QuickRow(*id)) {
        writeJSON(w, 200, std::move(kept));
        return std::nullopt;
      }
    }
  }
  return routed;
}

void Server::Run(const Routed& routed, const Request& req, Answer& w) const {
  (this->*routed.handle)(req, routed.id, w);
}

bool Server::localOnlyAllows(const Network& n) const {
  if (!n.loopbackPeer) return false;
  if (n.origin && !isLoopbackOrigin(*n.origin)) return false;
  if (n.host) {
    auto host = hostOf(*n.host);
    if (!host) return false;
    if (!isLoopbackName(*host) && (hostName_.empty() || lower(*host) != hostName_)) return false;
  }
  return true;
}

Answer Server::Handle(const Request& req) const {
  Answer w;
  handler_(req, w);
  if (w.sharedBody) {
    w.body = *w.sharedBody;
    w.sharedBody.reset();
  }
  w.bodyFile.reset();
  return w;
}

bool Server::authorized(const Request& req) const {
  if (!req.authorization) return false;
  std::string_view value = *req.authorization;
  // The scheme has no case, as every HTTP authentication scheme; the
  // password is compared exactly.
  constexpr std::string_view kScheme = "Bearer";
  if (value.size() <= kScheme.size() || !equalsNoCase(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return false;
  }
  return constantTimeEqual(value.substr(kScheme.size() + 1), password_);
}

std::optional<Server::Routed> Server::route(const Request& req, Answer& w) const {
  std::string allow;
  // HEAD is served by the GET route, as HTTP expects.
  std::string_view method = req.method == "HEAD"sv ? "GET"sv : req.method;
  for (const auto& r : kRoutes) {
    std::string_view id;
    if (!matchPath(r.pattern, req.path, id)) continue;
    if (r.method == method) return Routed{r.handle, id};
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET"sv) allow += ", HEAD";
  }
  if (allow.empty()) {
    writeText(w, 404, kNotFound);
  } else {
    w.SetHeader("Allow", allow);
    writeText(w, 405, kMethodNotAllowed);
  }
  return std::nullopt;
}

void Server::notify(const db::Change& change) const {
  if (notify_) notify_(change);
}

std::optional<db::Alarm> Server::existing(std::string_view id, Answer& w) const {
  auto parsed = ParseID(id);
  if (!parsed) {
    writeError(w, 400, "invalid id");
    return std::nullopt;
  }
  auto alarm = store_.GetAlarm(*parsed);
  if (!alarm) {
    writeReadError(w, *parsed, alarm.error());
    return std::nullopt;
  }
  alarm->ID = *parsed;
  return std::move(*alarm);
}

void Server::listAlarms(const Request&, std::string_view, Answer& w) const {
  auto body = kept_.Listing();
  if (!body) return writeStoreError(w, "failed to list alarms", body.error());
  writeJSON(w, 200, std::move(*body));
}

void Server::getAlarm(const Request&, std::string_view id, Answer& w) const {
  auto alarm = existing(id, w);
  if (!alarm) return;
  writeJSON(w, 200, EncodeAlarm(toResponse(*alarm)));
}

void Server::createAlarm(const Request& req, std::string_view, Answer& w) const {
  auto body = DecodeAlarmRequest(req.body);
  if (!body) return writeError(w, 400, "invalid JSON");
  if (body->name.empty()) return writeError(w, 400, "name is required");
  if (body->trigger.empty()) return writeError(w, 400, "trigger is required");

  db::Alarm alarm;
  alarm.Name = std::move(body->name);
  alarm.Description = std::move(body->description);
  alarm.Time = std::move(body->time);
  alarm.Trigger = std::move(body->trigger);
  alarm.SoundPath = body->sound_path.empty() ? "default" : std::move(body->sound_path);
  alarm.Enabled = body->enabled.value_or(true);
  if (auto tooLong = db::CheckFieldSizes(alarm)) return writeError(w, 400, *tooLong);

  base::Result<db::LimitedCreate> made;
  {
    KeptListing::Write write(kept_);
    made = store_.CreateAlarmWithin(alarm, db::kMaxAlarms);
    if (made && !made->refused) write.Done(db::Change::Created(made->id));
  }
  if (!made) return writeStoreError(w, "failed to create alarm", made.error());
  if (made->refused) return writeError(w, 400, db::TooManyAlarmsMessage());
  const int64_t id = made->id;
  std::optional<db::Alarm>& stored = made->alarm;
  base::Result<db::Alarm> created =
      stored.has_value() ? base::Result<db::Alarm>(std::move(stored).value()) : store_.GetAlarm(id);
  if (!created) return writeStoreError(w, "failed to read created alarm", created.error());
  notify(db::Change::Created(id));
  writeJSON(w, 201, EncodeAlarm(toResponse(*created)));
}

void Server::updateAlarm(const Request& req, std::string_view id, Answer& w) const {
  auto alarm = existing(id, w);
  if (!alarm) return;
  auto body = DecodeAlarmRequest(req.body);
  if (!body) return writeError(w, 400, "invalid JSON");

  // The API never empties a text: only non-empty texts replace stored ones.
  auto merge = [](std::string& stored, std::string& sent) {
    if (!sent.empty()) stored = std::move(sent);
  };
  if (const auto& enabled = body->enabled) alarm->Enabled = *enabled;
  // Only what was sent is held to the limits: a text stored before they
  // existed does not block a change of another field.
  db::Alarm sent;
  sent.Name = std::move(body->name);
  sent.Description = std::move(body->description);
  sent.Time = std::move(body->time);
  sent.Trigger = std::move(body->trigger);
  sent.SoundPath = std::move(body->sound_path);
  if (auto tooLong = db::CheckFieldSizes(sent)) return writeError(w, 400, *tooLong);
  merge(alarm->Name, sent.Name);
  merge(alarm->Description, sent.Description);
  merge(alarm->Time, sent.Time);
  merge(alarm->Trigger, sent.Trigger);
  merge(alarm->SoundPath, sent.SoundPath);

  {
    KeptListing::Write write(kept_);
    if (auto r = store_.UpdateAlarm(*alarm); !r) {
      return writeStoreError(w, "failed to update alarm", r.error());
    }
    write.Done(db::Change::Updated(alarm->ID));
  }
  // The alarm may have been deleted in between: that is a missing alarm, not
  // an empty record.
  auto updated = store_.GetAlarm(alarm->ID);
  if (!updated) return writeReadError(w, alarm->ID, updated.error());
  notify(db::Change::Updated(alarm->ID));
  writeJSON(w, 200, EncodeAlarm(toResponse(*updated)));
}

void Server::deleteAlarm(const Request&, std::string_view id, Answer& w) const {
  auto alarm = existing(id, w);
  if (!alarm) return;
  {
    KeptListing::Write write(kept_);
    if (auto r = store_.DeleteAlarm(alarm->ID); !r) {
      return writeStoreError(w, "failed to delete alarm", r.error());
    }
    write.Done(db::Change::Deleted(alarm->ID));
  }
  notify(db::Change::Deleted(alarm->ID));
  w.status = 204;
}

void Server::toggleAlarm(const Request&, std::string_view id, Answer& w) const {
  auto alarm = existing(id, w);
  if (!alarm) return;
  auto toggled = [&] {
    KeptListing::Write write(kept_);
    auto t = store_.ToggleAlarm(alarm->ID);
    if (t) write.Done(db::Change::Updated(alarm->ID));
    return t;
  }();
  if (!toggled) {
    // Deleted between the look-up and the toggle: gone, as for any other request.
    if (toggled.error().code() == base::Error::Code::NotFound) {
      return writeError(w, 404, "alarm not found");
    }
    return writeStoreError(w, "failed to toggle alarm", toggled.error());
  }
  notify(db::Change::Updated(alarm->ID));
  writeJSON(w, 200, EncodeAlarm(toResponse(*toggled)));
}

}  // namespace api
