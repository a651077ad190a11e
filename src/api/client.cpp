#include "api/client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "api/wire.hpp"

namespace api {

// The functions of libcurl the client calls, resolved when it is loaded. Only
// client mode needs HTTP out, so the library and its many dependencies are not
// mapped into a host instance at all.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// One easy handle, cleaned up when it goes. The library's handle type is
// opaque to its users, so this class is what names it.
class CurlHandle {
 public:
  CurlHandle() = default;
  CurlHandle(const CurlApi& api, CURL* handle) : api_(&api), handle_(handle) {}
  ~CurlHandle() { reset(); }
  CurlHandle(CurlHandle&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  CurlHandle& operator=(CurlHandle&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void reset() {
    if (handle_ != nullptr) api_->easy_cleanup(handle_);
    handle_ = nullptr;
  }

  const CurlApi* api_ = nullptr;
  CURL* handle_ = nullptr;
};

namespace {

// A host that answers with more than this is not an alarm API.
constexpr size_t kMaxReplyBytes = 32u << 20;
constexpr size_t kKeptHandles = 4;

base::Result<std::unique_ptr<CurlApi>> openCurl(const std::string& library) {
  auto failed = [] {
    const char* why = ::dlerror();
    return base::Fail(fmt::format("load libcurl: {}", why ? why : "unknown error"));
  };
  // Never closed: handles and global state live until the process ends.
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return failed();
  auto api = std::make_unique<CurlApi>();
  bool ok = true;
  auto resolve = [&]<class Fn>(Fn& fn, const char* name) {
    if (!ok) return;
    fn = reinterpret_cast<Fn>(::dlsym(lib, name));
    ok = fn != nullptr;
  };
  resolve(api->global_init, "curl_global_init");
  resolve(api->easy_init, "curl_easy_init");
  resolve(api->easy_setopt, "curl_easy_setopt");
  resolve(api->easy_perform, "curl_easy_perform");
  resolve(api->easy_getinfo, "curl_easy_getinfo");
  resolve(api->easy_reset, "curl_easy_reset");
  resolve(api->easy_cleanup, "curl_easy_cleanup");
  resolve(api->easy_strerror, "curl_easy_strerror");
  resolve(api->slist_append, "curl_slist_append");
  resolve(api->slist_free_all, "curl_slist_free_all");
  if (!ok) return failed();
  if (const CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail(fmt::format("load libcurl: {}", api->easy_strerror(rc)));
  return api;
}

// Loads a library once per name for the whole process, however many threads ask.
// The table is never freed: a client may still be in use while the process ends.
base::Result<const CurlApi*> loadCurl(const std::string& library) {
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, base::Result<std::unique_ptr<CurlApi>>>;
  std::lock_guard lock(mu);
  auto it = loaded->find(library);
  if (it == loaded->end()) it = loaded->emplace(library, openCurl(library)).first;
  if (!it->second) return base::Fail(it->second.error());
  return it->second->get();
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

}  // namespace

std::unique_ptr<Client> NewClient(std::string baseURL, std::string password,
                                  std::chrono::milliseconds timeout,
                                  const std::string& curlLibrary) {
  return std::make_unique<Client>(std::move(baseURL), std::move(password), timeout, curlLibrary);
}

Client::Client(std::string baseURL, std::string password, std::chrono::milliseconds timeout,
               const std::string& curlLibrary)
    : baseURL_(std::move(baseURL)), password_(std::move(password)), timeout_(timeout) {
  if (auto api = loadCurl(curlLibrary)) {
    curl_ = *api;
  } else {
    loadError_ = api.error();
  }
}

Client::~Client() = default;

CurlHandle Client::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CurlHandle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return CurlHandle(*curl_, curl_->easy_init());
}

void Client::giveBack(CurlHandle handle) {
  curl_->easy_reset(handle.get());
  std::lock_guard lock(mu_);
  // Beyond that, the handle is cleaned up as it goes.
  if (idle_.size() < kKeptHandles) idle_.push_back(std::move(handle));
}

base::Result<Client::Reply> Client::doRequest(std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body) {
  if (curl_ == nullptr) return base::Fail(loadError_);
  const CurlApi& lib = *curl_;
  std::string url = baseURL_;
  url += path;
  CurlHandle handle = takeHandle();
  if (!handle) return base::Fail("cannot start an HTTP request");
  CURL* curl = handle.get();
  struct Return {
    Client* self;
    CurlHandle& h;
    ~Return() { self->giveBack(std::move(h)); }
  } giveBackOnExit{this, handle};

  // A failed append returns null and leaves the list it was given to be freed.
  const auto freeList = [&lib](curl_slist* l) { lib.slist_free_all(l); };
  std::unique_ptr<curl_slist, decltype(freeList)> headers(nullptr, freeList);
  bool headersOk = true;
  auto header = [&](const char* line) {
    if (!headersOk) return;
    // The list's head is the first node of what the append returns; a failed
    // append leaves the list as it was.
    curl_slist* list = headers.release();
    curl_slist* more = lib.slist_append(list, line);
    headers.reset(more != nullptr ? more : list);
    headersOk = more != nullptr;
  };
  header("Content-Type: application/json");
  header("Accept: application/json");
  header("Expect:");  // no 100-continue round trip
  std::string auth;
  if (!password_.empty()) {
    auth = "Authorization: Bearer " + password_;
    header(auth.c_str());
  }
  if (!headersOk) return base::Fail("cannot start an HTTP request");

  Reply reply;
  Sink sink{&reply.body};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string methodText(method);

  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The base address is a plain prefix: "/./" and "/../" go out as written.
  lib.easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(curl, CURLOPT_USERAGENT, "lumo");
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (body) {
    lib.easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method != "GET" && method != "POST") {
    lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else if (method == "POST" && !body) {
    lib.easy_setopt(curl, CURLOPT_POST, 1L);
    lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }

  CURLcode rc = lib.easy_perform(curl);
  if (rc != CURLE_OK) {
    std::string detail = sink.tooLarge       ? "answer larger than 32 MiB"
                         : errbuf[0] != '\0' ? std::string(errbuf)
                                             : std::string(lib.easy_strerror(rc));
    return base::Fail(fmt::format("{} \"{}\": {}", method, redacted(url), detail));
  }
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

void Client::record(db::HostLink link) {
  std::lock_guard lock(linkMu_);
  link_ = std::move(link);
}

db::HostLink Client::Link() const {
  std::lock_guard lock(linkMu_);
  return link_;
}

template <class T>
base::Result<T> Client::answerRead(base::Result<T> decoded) {
  // A host that answers the right status with a body we cannot read is not
  // one we can work with either.
  if (!decoded) record({db::HostLink::State::HostError, decoded.error().message()});
  return decoded;
}

base::Result<Client::Reply> Client::exchange(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body,
                                             long expected) {
  using State = db::HostLink::State;
  auto reply = doRequest(method, path, body);
  if (!reply) {
    record({State::Unreachable, {}});
    return reply;
  }
  if (reply->status == expected) {
    record({State::Ok, {}});
    return reply;
  }
  if (reply->status == 401) {
    record({State::WrongPassword, {}});
  } else {
    // The host's own words when it gave them; the status otherwise (a proxy's page).
    std::string said = DecodeErrorText(reply->body).value_or("");
    record(
        {State::HostError, said.empty() ? fmt::format("server returned {}", reply->status) : said});
  }
  // Callers tell a vanished alarm from other failures.
  auto code = reply->status == 404 ? base::Error::Code::NotFound : base::Error::Code::Other;
  return base::Fail(base::Error(fmt::format("server returned {}", reply->status), code));
}

base::Result<std::vector<db::Alarm>> Client::ListAlarms() {
  auto reply = exchange("GET", "/api/alarms", std::nullopt, 200);
  if (!reply) return base::Fail(reply.error());
  return answerRead(DecodeAlarmList(reply->body));
}

base::Result<db::Alarm> Client::GetAlarm(int64_t id) {
  auto reply = exchange("GET", fmt::format("/api/alarms/{}", id), std::nullopt, 200);
  if (!reply) return base::Fail(reply.error());
  return answerRead(DecodeAlarm(reply->body));
}

base::Result<int64_t> Client::CreateAlarm(const db::Alarm& alarm) {
  auto reply = exchange("POST", "/api/alarms", EncodeRequest(RequestFromAlarm(alarm)), 201);
  if (!reply) return base::Fail(reply.error());
  auto created = answerRead(DecodeAlarm(reply->body));
  if (!created) return base::Fail(created.error());
  return created->ID;
}

base::Result<void> Client::UpdateAlarm(const db::Alarm& alarm) {
  auto reply = exchange("PUT", fmt::format("/api/alarms/{}", alarm.ID),
                        EncodeRequest(RequestFromAlarm(alarm)), 200);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<void> Client::DeleteAlarm(int64_t id) {
  auto reply = exchange("DELETE", fmt::format("/api/alarms/{}", id), std::nullopt, 204);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<db::Alarm> Client::ToggleAlarm(int64_t id) {
  auto reply = exchange("PATCH", fmt::format("/api/alarms/{}/toggle", id), std::nullopt, 200);
  if (!reply) return base::Fail(reply.error());
  return answerRead(DecodeAlarm(reply->body));
}

base::Result<void> Client::MarkTriggered(int64_t) {
  return {};
}

}  // namespace api
