#pragma once
// Where a request head ends and whether its framing leaves any doubt, on plain
// bytes: the session runs these on what it read, the fuzz target on anything.
//
// Framing is checked before anything else looks at a request: any doubt about
// where a body ends refuses it and closes the connection, because a body read
// wrong becomes the next request. So does anything two parties might read two
// ways: a header that may appear once appearing twice, a folded line, a line
// that ends in a bare LF.

#include <utility>  // first: Boost 1.74's Asio uses std::exchange without including it

#include <cstddef>
#include <optional>
#include <string_view>

// Under the sanitizers g++ 12 takes the boost::optional that Beast's parser returns for
// uninitialized; the warning is about the library's own lines, so it is off for them alone.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

namespace api {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Where the head stands in the bytes gathered so far.
struct HeadScan {
  enum class State { More, Complete, Bad };
  State state = State::More;
  size_t length = 0;  // Complete: the head's bytes, its blank line included
};

// `scanned` bytes of `bytes` were looked at by an earlier call; only what came
// since is looked at again. Bad: a line ends in a bare LF (such a peer would
// wait for a blank line that never comes), or the head is over `maxBytes`.
HeadScan ScanHead(std::string_view bytes, size_t scanned, size_t maxBytes);

struct Framing {
  int refusal = 0;  // 0 when framed beyond doubt, else the status to refuse with
  bool expectContinue = false;
};

// Parses a complete head (as ScanHead found it) into `parser`, whose limits
// are set, and checks its framing.
Framing ParseHead(std::string_view head, RequestParser& parser, size_t maxTargetBytes);

// The "Authorization" value in a raw head exactly as sent: blanks before it
// are not part of it, blanks after it are (Beast's parser trims them).
std::optional<std::string_view> RawAuthorization(std::string_view head);

}  // namespace api
