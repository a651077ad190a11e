#include "api/framing.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.hpp"

namespace api {
namespace {

namespace http = boost::beast::http;

std::string_view sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// Header names and schemes are ASCII; no locale has a say in them.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

}  // namespace

HeadScan ScanHead(std::string_view bytes, size_t scanned, size_t maxBytes) {
  constexpr auto kNpos = std::string_view::npos;
  const size_t end = bytes.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  // Only the head's own bytes: a body behind it may hold anything.
  const size_t limit = end == kNpos ? bytes.size() : end + 4;
  for (size_t i = bytes.find('\n', scanned); i < limit; i = bytes.find('\n', i + 1)) {
    if (i == 0 || bytes[i - 1] != '\r') return {HeadScan::State::Bad, 0};
  }
  if (end != kNpos) {
    if (end + 4 > maxBytes) return {HeadScan::State::Bad, 0};
    return {HeadScan::State::Complete, end + 4};
  }
  if (bytes.size() > maxBytes) return {HeadScan::State::Bad, 0};
  return {};
}

Framing ParseHead(std::string_view head, RequestParser& parser, size_t maxTargetBytes) {
  // A folded line is refused, not unfolded: a peer that does not unfold it
  // would read another header than we do.
  if (head.find("\r\n ") != std::string_view::npos ||
      head.find("\r\n\t") != std::string_view::npos) {
    return {400};
  }
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec == http::error::body_limit) return {413};
  if (ec || used != head.size() || !parser.is_header_done()) return {400};

  const auto& req = parser.get();
  if (req.target().size() > maxTargetBytes) return {414};
  size_t hosts = 0, lengths = 0, codings = 0, expects = 0, origins = 0, authorizations = 0;
  bool lengthList = false;
  std::string_view coding, expect;
  for (const auto& f : req) {
    switch (f.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::content_length:
        ++lengths;
        // Beast takes "47, 47" as 47; a peer on the way may not.
        lengthList = lengthList || sv(f.value()).find(',') != std::string_view::npos;
        break;
      case http::field::transfer_encoding:
        ++codings;
        coding = base::Trim(sv(f.value()));
        break;
      case http::field::expect:
        ++expects;
        expect = base::Trim(sv(f.value()));
        break;
      case http::field::origin:
        ++origins;
        break;
      case http::field::authorization:
        ++authorizations;
        break;
      default:
        break;
    }
  }
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return {400};
  if (lengths > 1 || lengthList || (lengths > 0 && codings > 0)) return {400};
  if (codings > 1 || (codings == 1 && !equalsNoCase(coding, "chunked"))) return {400};
  // The checks of the local-only rule and of the password read one value.
  if (origins > 1 || authorizations > 1) return {400};
  Framing framing;
  if (expects > 0) {
    if (expects > 1 || !equalsNoCase(expect, "100-continue")) return {417};
    framing.expectContinue = true;
  }
  return framing;
}

std::optional<std::string_view> RawAuthorization(std::string_view head) {
  constexpr std::string_view kName = "Authorization";
  size_t start = head.find("\r\n");  // past the request line
  while (start != std::string_view::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    start = end;
    if (line.size() > kName.size() && line[kName.size()] == ':' &&
        equalsNoCase(line.substr(0, kName.size()), kName)) {
      std::string_view value = line.substr(kName.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace api
