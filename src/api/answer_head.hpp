#pragma once
// The status line and headers of an answer, as they go on the wire.

#include <string>
#include <string_view>

#include "api/routes.hpp"

namespace api {

// Writes into `out` (replacing what it held) "HTTP/1.1", the status and its
// reason phrase, the answer's headers with Content-Length (none on 1xx and
// 204) and either "Connection: close" or "Keep-Alive: keepAlive", in the
// order of their names, and the blank line. Not safe for concurrent use on
// one thread: it reuses that thread's scratch list.
void WriteAnswerHead(std::string& out, const Answer& answer, bool close,
                     std::string_view keepAlive);

}  // namespace api
