// Any text through the parser; for accepted ones, the next activations from a
// start taken from the input must be later, whole minutes, and match.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/timezone.hpp"
#include "scheduler/cron.hpp"

namespace {

const date::time_zone* PickZone(uint8_t b) {
  static const date::time_zone* zones[] = {base::FindZone("UTC"),
                                           base::FindZone("Europe/Berlin"),
                                           base::FindZone("America/New_York"),
                                           base::FindZone("Australia/Lord_Howe"),
                                           base::FindZone("Asia/Kathmandu"),
                                           base::FindZone("Africa/Casablanca")};
  return zones[b % (sizeof zones / sizeof zones[0])];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  // The first 9 bytes choose the zone and the start; the rest is the expression.
  if (size < 9) return 0;
  const date::time_zone* zone = PickZone(data[0]);
  int64_t raw = 0;
  std::memcpy(&raw, data + 1, sizeof raw);
  const std::string_view expr(reinterpret_cast<const char*>(data + 9), size - 9);

  auto schedule = scheduler::ParseCron(expr, zone);
  if (!schedule) {
    if (schedule.error().message().empty()) std::abort();
    return 0;
  }
  // Starts from 1900 to 2200, to the second.
  const int64_t span = int64_t{300} * 366 * 24 * 3600;
  const auto start = sys_seconds{seconds{-2208988800LL + (raw % span + span) % span}};
  auto t = system_clock::time_point{start};
  for (int i = 0; i < 3; ++i) {
    auto next = schedule->Next(t);
    if (!next) break;
    if (*next <= t) std::abort();
    const auto fields = scheduler::WallFieldsAt(*next, schedule->Zone());
    if (!schedule->Matches(fields)) std::abort();
    if (!schedule->ActivatesAt(*next)) std::abort();
    t = *next;
  }
  return 0;
}
