// JSON work of the API: encoding the list of 100 alarms, decoding a request.
#include <benchmark/benchmark.h>

#include "api/wire.hpp"

namespace {

// Times the API's list encoder, list decoder and request decoder on made-up data. Both list
// benchmarks draw on the same generated alarms, and the decoder is fed what the encoder wrote, so
// its input follows the wire format.
std::vector<db::Alarm> alarms(int n) {
  std::vector<db::Alarm> out;
  for (int i = 0; i < n; ++i) {
    db::Alarm a;
    a.ID = i + 1;
    // The angle brackets and ampersand are characters that HTML-safe JSON writers escape.
    a.Name = "Alarm <" + std::to_string(i) + "> & more";
    a.Description = "A description of some length for alarm " + std::to_string(i);
    a.Time = "07:30";
    a.Trigger = "30 7 * * 1-5";
    a.SoundPath = "/usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga";
    a.Enabled = i % 2 == 0;
    a.CreatedAt = a.UpdatedAt = std::chrono::system_clock::now();
    // Indexes 0, 3, up to 99 get a last ring: 34 of 100 alarms, leaving 66 with the default.
    if (i % 3 == 0) a.LastTriggered = a.CreatedAt;
    out.push_back(a);
  }
  return out;
}

void BM_EncodeList100(benchmark::State& state) {
  auto list = alarms(100);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = api::EncodeAlarmList(list);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeList100);

void BM_DecodeRequest(benchmark::State& state) {
  std::string body =
      R"({"name":"Morning","description":"Weekdays","time":"07:30","trigger":"30 7 * * 1-5",)"
      R"("sound_path":"default","enabled":true,"unknown":{"a":[1,2,3]}})";
  for (auto _ : state) benchmark::DoNotOptimize(api::DecodeAlarmRequest(body));
}
BENCHMARK(BM_DecodeRequest);

void BM_DecodeList100(benchmark::State& state) {
  // Encoded once, ahead of the loop, so that only decoding is timed.
  std::string body = api::EncodeAlarmList(alarms(100));
  for (auto _ : state) benchmark::DoNotOptimize(api::DecodeAlarmList(body));
}
BENCHMARK(BM_DecodeList100);

}  // namespace
