#include "api/server.hpp"

#include <strings.h>

#include "api/wire.hpp"

namespace api {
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

void writeText(Answer& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.status = status;
  w.body = text;
}

}  // namespace

void Answer::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

const std::string* Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

void writeJSON(Answer& w, int status, std::string_view encoded) {
  w.SetHeader("Content-Type", "application/json");
  w.status = status;
  w.body.reserve(encoded.size() + 1);
  w.body.assign(encoded);
  w.body += '\n';
}

void writeError(Answer& w, int status, std::string_view message) {
  writeJSON(w, status, EncodeError(message));
}

void setCORSHeaders(Answer& w) {
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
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
    : store_(store), password_(std::move(password)), notify_(std::move(notify)) {
  HandlerFunc inner = [this](const Request& req, Answer& w) { route(req, w); };
  if (!password_.empty()) {
    inner = [this, next = std::move(inner)](const Request& req, Answer& w) {
      if (!authorized(req)) return writeError(w, 401, "invalid or missing authorization");
      next(req, w);
    };
  }
  handler_ = [next = std::move(inner)](const Request& req, Answer& w) {
    setCORSHeaders(w);
    if (req.method == "OPTIONS") {
      w.status = 204;
      return;
    }
    next(req, w);
  };
}

Answer Server::Handle(const Request& req) const {
  Answer w;
  handler_(req, w);
  return w;
}

bool Server::authorized(const Request& req) const {
  if (!req.authorization) return false;
  std::string_view value = *req.authorization;
  constexpr std::string_view scheme = "Bearer ";
  if (!value.starts_with(scheme)) return false;
  return constantTimeEqual(value.substr(scheme.size()), password_);
}

void Server::route(const Request& req, Answer& w) const {
  std::string allow;
  // HEAD is served by the GET route, as HTTP expects.
  std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  for (const auto& r : kRoutes) {
    std::string_view id;
    if (!matchPath(r.pattern, req.path, id)) continue;
    if (r.method == method) return (this->*r.handle)(req, id, w);
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET") allow += ", HEAD";
  }
  if (allow.empty()) return writeText(w, 404, kNotFound);
  w.SetHeader("Allow", allow);
  writeText(w, 405, kMethodNotAllowed);
}

void Server::notify() const {
  if (notify_) notify_();
}

std::optional<db::Alarm> Server::existing(std::string_view id, Answer& w) const {
  auto parsed = ParseID(id);
  if (!parsed) {
    writeError(w, 400, "invalid id");
    return std::nullopt;
  }
  auto alarm = store_.GetAlarm(*parsed);
  if (!alarm) {
    writeError(w, 404, "alarm not found");
    return std::nullopt;
  }
  alarm->ID = *parsed;
  return std::move(*alarm);
}

// The store serves one statement at a time, so many clients listing at once
// would queue on it. Requests that overlap share one listing instead: each
// waits for a listing that began after it arrived (never an older one, so no
// answer misses a change made before its request), and the first of them
// that finds none running starts it.
std::shared_ptr<const std::optional<std::string>> Server::listEncoded() const {
  std::unique_lock lock(list_.mu);
  const uint64_t need = list_.started + 1;
  for (;;) {
    if (list_.finished >= need) return list_.body;
    if (!list_.running) {
      list_.running = true;
      const uint64_t mine = ++list_.started;
      lock.unlock();
      // Should the listing throw, the flag must still drop and the waiters
      // wake, or every later listing would wait for it forever. They then
      // find no listing running and start their own.
      struct Release {
        SharedList& list;
        std::unique_lock<std::mutex>& lock;
        ~Release() {
          if (!lock.owns_lock()) lock.lock();
          list.running = false;
          list.done.notify_all();
        }
      };
      {
        Release release{list_, lock};
        std::optional<std::string> body;
        if (auto alarms = store_.ListAlarms()) body = EncodeAlarmList(*alarms);
        auto shared = std::make_shared<const std::optional<std::string>>(std::move(body));
        lock.lock();
        list_.body = std::move(shared);
        list_.finished = mine;
      }
      continue;
    }
    list_.done.wait(lock);
  }
}

void Server::listAlarms(const Request&, std::string_view, Answer& w) const {
  auto body = listEncoded();
  if (!*body) return writeError(w, 500, "failed to list alarms");
  writeJSON(w, 200, **body);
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

  auto id = store_.CreateAlarm(alarm);
  if (!id) return writeError(w, 500, "failed to create alarm");
  auto created = store_.GetAlarm(*id);
  if (!created) return writeError(w, 500, "failed to read created alarm");
  notify();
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
  merge(alarm->Name, body->name);
  merge(alarm->Description, body->description);
  merge(alarm->Time, body->time);
  merge(alarm->Trigger, body->trigger);
  merge(alarm->SoundPath, body->sound_path);
  if (body->enabled) alarm->Enabled = *body->enabled;

  if (!store_.UpdateAlarm(*alarm)) return writeError(w, 500, "failed to update alarm");
  // The alarm may have been deleted in between: that is a missing alarm, not
  // an empty record.
  auto updated = store_.GetAlarm(alarm->ID);
  if (!updated) return writeError(w, 404, "alarm not found");
  notify();
  writeJSON(w, 200, EncodeAlarm(toResponse(*updated)));
}

void Server::deleteAlarm(const Request&, std::string_view id, Answer& w) const {
  auto alarm = existing(id, w);
  if (!alarm) return;
  if (!store_.DeleteAlarm(alarm->ID)) return writeError(w, 500, "failed to delete alarm");
  notify();
  w.status = 204;
}

void Server::toggleAlarm(const Request&, std::string_view id, Answer& w) const {
  auto alarm = existing(id, w);
  if (!alarm) return;
  if (!store_.ToggleAlarm(alarm->ID)) return writeError(w, 500, "failed to toggle alarm");
  auto toggled = store_.GetAlarm(alarm->ID);
  if (!toggled) return writeError(w, 404, "alarm not found");
  notify();
  writeJSON(w, 200, EncodeAlarm(toResponse(*toggled)));
}

}  // namespace api
