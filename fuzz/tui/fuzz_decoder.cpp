// Arbitrary bytes into the key decoder, whole and split at points taken from
// the input: no crash, no hang, and the same keys either way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tui/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the split points; the rest is the input.
  const auto seed = static_cast<unsigned>(data[0] | (data[1] << 8));
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  tui::Decoder whole;
  std::vector<std::string> a = whole.Feed(bytes);
  for (auto& k : whole.Timeout()) a.push_back(std::move(k));

  tui::Decoder split;
  std::vector<std::string> b;
  unsigned state = seed | 1;
  for (size_t i = 0; i < bytes.size();) {
    state = state * 1103515245u + 12345u;
    const size_t n = 1 + (state >> 16) % 7;
    for (auto& k : split.Feed(bytes.substr(i, n))) b.push_back(std::move(k));
    i += n;
  }
  for (auto& k : split.Timeout()) b.push_back(std::move(k));

  if (a != b) std::abort();
  for (const auto& k : a) {
    if (k.empty() || k.size() > tui::Decoder::kMaxPaste + 2) std::abort();
  }
  if (whole.Waiting() != tui::Decoder::Wait::None) std::abort();
  return 0;
}
