#include "api/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "api/wire.hpp"

namespace api {
namespace {

// A host that answers with more than this is not an alarm API.
constexpr size_t kMaxReplyBytes = 32u << 20;
constexpr size_t kKeptHandles = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > kMaxReplyBytes) {
    sink->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

// Sockets close on exec, so that spawned programs do not inherit them.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The URL for error texts, with a password given inside it hidden.
std::string redacted(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::unique_ptr<Client> NewClient(std::string baseURL, std::string password,
                                  std::chrono::milliseconds timeout) {
  return std::make_unique<Client>(std::move(baseURL), std::move(password), timeout);
}

Client::Client(std::string baseURL, std::string password, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), password_(std::move(password)), timeout_(timeout) {
  globalInit();
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::giveBack(void* handle) {
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kKeptHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

base::Result<Client::Reply> Client::doRequest(std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body) {
  std::string url = baseURL_;
  url += path;
  CURL* curl = static_cast<CURL*>(takeHandle());
  if (curl == nullptr) return base::Fail("cannot start an HTTP request");
  struct Return {
    Client* self;
    CURL* h;
    ~Return() { self->giveBack(h); }
  } giveBackOnExit{this, curl};

  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Accept: application/json");
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  std::string auth;
  if (!password_.empty()) {
    auth = "Authorization: Bearer " + password_;
    raw = curl_slist_append(raw, auth.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  Reply reply;
  Sink sink{&reply.body};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string methodText(method);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "lumo");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method != "GET" && method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else if (method == "POST" && !body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    std::string detail = sink.tooLarge       ? "answer larger than 32 MiB"
                         : errbuf[0] != '\0' ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(rc));
    return base::Fail(fmt::format("{} \"{}\": {}", method, redacted(url), detail));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

base::Result<Client::Reply> Client::exchange(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body,
                                             long expected) {
  auto reply = doRequest(method, path, body);
  if (!reply) return reply;
  if (reply->status != expected)
    return base::Fail(fmt::format("server returned {}", reply->status));
  return reply;
}

base::Result<std::vector<db::Alarm>> Client::ListAlarms() {
  auto reply = exchange("GET", "/api/alarms", std::nullopt, 200);
  if (!reply) return std::unexpected(reply.error());
  return DecodeAlarmList(reply->body);
}

base::Result<db::Alarm> Client::GetAlarm(int64_t id) {
  auto reply = exchange("GET", fmt::format("/api/alarms/{}", id), std::nullopt, 200);
  if (!reply) return std::unexpected(reply.error());
  return DecodeAlarm(reply->body);
}

base::Result<int64_t> Client::CreateAlarm(const db::Alarm& alarm) {
  auto reply = exchange("POST", "/api/alarms", EncodeRequest(RequestFromAlarm(alarm)), 201);
  if (!reply) return std::unexpected(reply.error());
  auto created = DecodeAlarm(reply->body);
  if (!created) return std::unexpected(created.error());
  return created->ID;
}

base::Result<void> Client::UpdateAlarm(const db::Alarm& alarm) {
  auto reply = exchange("PUT", fmt::format("/api/alarms/{}", alarm.ID),
                        EncodeRequest(RequestFromAlarm(alarm)), 200);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

base::Result<void> Client::DeleteAlarm(int64_t id) {
  auto reply = exchange("DELETE", fmt::format("/api/alarms/{}", id), std::nullopt, 204);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

base::Result<void> Client::ToggleAlarm(int64_t id) {
  auto reply = exchange("PATCH", fmt::format("/api/alarms/{}/toggle", id), std::nullopt, 200);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

base::Result<void> Client::MarkTriggered(int64_t) {
  return {};
}

}  // namespace api
