// The decoders that take bytes from the network: request bodies, path ids,
// and (client side) answers and time texts. None may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = api::DecodeAlarmRequest(in)) {
    // Whatever decodes must encode again.
    api::alarmRequest req = *r;
    (void)api::EncodeRequest(req);
  }
  (void)api::ParseID(in);
  (void)api::ParseTimeText(in);
  if (auto list = api::DecodeAlarmList(in)) {
    for (const auto& a : *list) (void)api::EncodeAlarm(api::toResponse(a));
  }
  return 0;
}
