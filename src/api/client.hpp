#pragma once
// Client mode's alarm store: every operation is one exchange with a host
// instance's alarm API. Nothing is cached, retried or recorded locally.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/alarm.hpp"
#include "db/host_link.hpp"

namespace api {

// The limit for a whole exchange: connecting, sending and reading the answer.
inline constexpr std::chrono::milliseconds kClientTimeout{10000};
// The HTTP library, loaded when the first client is made.
inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";

struct CurlApi;
class CurlHandle;  // one easy handle of libcurl, owned

class Client final : public db::AlarmStore {
 public:
  // When `curlLibrary` cannot be loaded, every request fails with that error.
  Client(std::string baseURL, std::string password, std::chrono::milliseconds timeout,
         const std::string& curlLibrary = std::string(kCurlLibrary));
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<std::vector<db::Alarm>> ListAlarms() override;
  base::Result<db::Alarm> GetAlarm(int64_t id) override;
  base::Result<int64_t> CreateAlarm(const db::Alarm& alarm) override;
  base::Result<void> UpdateAlarm(const db::Alarm& alarm) override;
  base::Result<void> DeleteAlarm(int64_t id) override;
  base::Result<db::Alarm> ToggleAlarm(int64_t id) override;
  // Firing is not recorded on the host: succeeds without a request.
  base::Result<void> MarkTriggered(int64_t id) override;

  // How the most recent exchange went, whichever thread made it; Ok before the first.
  db::HostLink Link() const;

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };

  // One request: the URL is the base address followed by the path as it is.
  base::Result<Reply> doRequest(std::string_view method, std::string_view path,
                                const std::optional<std::string>& body);
  // doRequest, then "server returned %d" for any status but `expected`. Records
  // the outcome in the link state; a caller that then cannot read a good
  // answer's body records that with answerUnreadable.
  base::Result<Reply> exchange(std::string_view method, std::string_view path,
                               const std::optional<std::string>& body, long expected);
  void record(db::HostLink link);
  template <class T>
  base::Result<T> answerRead(base::Result<T> decoded);

  // An idle handle, or a new one (empty when none can be made).
  CurlHandle takeHandle();
  // Reset and kept for the next call, or cleaned up when enough are kept.
  void giveBack(CurlHandle handle);

  const std::string baseURL_;
  const std::string password_;
  const std::chrono::milliseconds timeout_;
  const CurlApi* curl_ = nullptr;  // null when the library did not load
  base::Error loadError_;

  // Idle easy handles, kept so that connections to the host are reused; each
  // call uses a handle of its own, so calls may run at the same time.
  std::mutex mu_;
  std::vector<CurlHandle> idle_;

  mutable std::mutex linkMu_;
  db::HostLink link_;
};

// `timeout` is kClientTimeout in the program; tests lower it, and name a
// library that is not there to see the client fail cleanly.
std::unique_ptr<Client> NewClient(std::string baseURL, std::string password,
                                  std::chrono::milliseconds timeout = kClientTimeout,
                                  const std::string& curlLibrary = std::string(kCurlLibrary));

}  // namespace api
