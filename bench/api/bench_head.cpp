// The head of an answer (status line and headers) for a kept-alive listing:
// written by hand as the server does, against Beast's header built field by
// field and serialized. Both are built with -Os, as the API is.
#include <utility>  // first: Boost 1.74's Asio uses std::exchange without including it

#include <benchmark/benchmark.h>

#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "api/answer_head.hpp"
#include "api/routes.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kKeepAlive = "timeout=120, max=2147483647";

api::Answer listing() {
  api::Answer a;
  api::SetCORSHeaders(a);
  api::writeJSON(a, 200, std::string(2400, 'x'));
  return a;
}

void BM_HandWrittenHead(benchmark::State& state) {
  const api::Answer a = listing();
  std::string out;
  for (auto _ : state) {
    api::WriteAnswerHead(out, a, false, kKeepAlive);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HandWrittenHead);

void BM_BeastHead(benchmark::State& state) {
  const api::Answer a = listing();
  std::string out;
  for (auto _ : state) {
    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(a.status));
    for (const auto& [k, v] : a.headers) {
      res.insert(beast::string_view(k.data(), k.size()), beast::string_view(v.data(), v.size()));
    }
    res.set(http::field::content_length, std::to_string(a.Body().size()));
    res.set(http::field::keep_alive, beast::string_view(kKeepAlive.data(), kKeepAlive.size()));
    http::serializer<false, http::empty_body> sr{res};
    out.clear();
    beast::error_code ec;
    while (!sr.is_done()) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(b.data()), b.size());
        }
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BeastHead);

}  // namespace
