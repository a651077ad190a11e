// A real API host for the description check: the routes and the listener on a
// SQLite store in a temporary directory, on 127.0.0.1 at a free port that it
// prints on the first line of standard output. Ends when standard input ends.
// Usage: openapi_host [password] [broken|busy|damaged|unreadable]: a store
// whose every call but the look-up of one alarm fails (for the 500 answers),
// fails as a database another process keeps locked or a damaged one does (the
// 503s), or whose every alarm is there but unreadable.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <date/tz.h>

#include "api/http_listener.hpp"
#include "db/store.hpp"

namespace {

class BrokenStore final : public db::AlarmStore {
 public:
  explicit BrokenStore(base::Error error) : error_(std::move(error)) {}

  base::Result<std::vector<db::Alarm>> ListAlarms() override { return base::Fail(error_); }
  base::Result<db::Alarm> GetAlarm(int64_t id) override {
    if (error_.code() == base::Error::Code::Unreadable) return base::Fail(error_);
    // The alarm exists, so that each change reaches its failing store call.
    db::Alarm a;
    a.ID = id;
    a.Name = "n";
    a.Trigger = "once";
    return a;
  }
  base::Result<int64_t> CreateAlarm(const db::Alarm&) override { return base::Fail(error_); }
  base::Result<void> UpdateAlarm(const db::Alarm&) override { return base::Fail(error_); }
  base::Result<void> DeleteAlarm(int64_t) override { return base::Fail(error_); }
  base::Result<db::Alarm> ToggleAlarm(int64_t) override { return base::Fail(error_); }
  base::Result<void> MarkTriggered(int64_t) override { return base::Fail(error_); }
  base::Result<size_t> CountAlarms() override { return size_t{0}; }

 private:
  const base::Error error_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string password = argc > 1 ? argv[1] : "";
  const std::string mode = argc > 2 ? argv[2] : "";
  using Code = base::Error::Code;
  const std::map<std::string, base::Error> failures = {
      {"broken", base::Error("broken")},
      {"busy", base::Error("database is locked", Code::Busy)},
      {"damaged", base::Error("database disk image is malformed", Code::Damaged)},
      {"unreadable", base::Error("unreadable row", Code::Unreadable)},
  };
  auto failure = failures.find(mode);
  std::string dir = (std::filesystem::temp_directory_path() / "lumo-openapi-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::unique_ptr<db::AlarmStore> store;
  if (failure != failures.end()) {
    store = std::make_unique<BrokenStore>(failure->second);
  } else {
    auto opened =
        db::Store::OpenPath(std::filesystem::path(dir) / "lumo.db", date::locate_zone("UTC"));
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      return 1;
    }
    store = std::move(*opened);
  }
  auto server = api::Server::New(*store, password, nullptr);
  api::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto listener = api::HttpListener::Bind(*server, options);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", (*listener)->Port());
  std::fflush(stdout);
  std::thread stopper([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    (*listener)->Stop();
  });
  auto r = (*listener)->Run();
  stopper.join();
  listener->reset();
  server.reset();
  store.reset();
  std::filesystem::remove_all(dir);
  return r ? 0 : 1;
}
