// The framing of requests as the API's transport reads them: the head found
// in bytes that arrive in pieces, its parse and checks, the raw Authorization
// value, and a body read after an accepted head. None may crash or hang, and
// a head that is found must end in its blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte splits the rest into the pieces it arrives in.
  const size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kMaxHead = 4096;
  size_t scanned = 0;
  api::HeadScan scan;
  for (size_t have = std::min(piece, in.size());; have = std::min(have + piece, in.size())) {
    scan = api::ScanHead(in.substr(0, have), scanned, kMaxHead);
    if (scan.state != api::HeadScan::State::More || have == in.size()) break;
    scanned = have;
  }
  if (scan.state != api::HeadScan::State::Complete) return 0;
  const std::string_view head = in.substr(0, scan.length);
  if (scan.length > kMaxHead || !head.ends_with("\r\n\r\n")) std::abort();

  (void)api::RawAuthorization(head);
  api::RequestParser parser;
  parser.header_limit(kMaxHead);
  parser.body_limit(1 << 16);
  const api::Framing framing = api::ParseHead(head, parser, 1024);
  if (framing.refusal != 0 || parser.is_done()) return 0;
  std::string_view body = in.substr(scan.length);
  boost::beast::error_code ec;
  while (!body.empty() && !parser.is_done() && !ec) {
    const size_t used = parser.put(boost::asio::buffer(body.data(), body.size()), ec);
    if (used == 0 && !ec) break;
    body.remove_prefix(used);
  }
  return 0;
}
