// Arbitrary frames through the renderer and onto a virtual terminal: after
// each frame the terminal must show exactly what the frame lays out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tui/renderer.hpp"
#include "tui/vscreen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int width = 1 + data[0] % 40;
  const int height = 1 + data[1] % 12;
  const size_t cut = 2 + (size - 2) * data[2] / 256;
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string_view first = rest.substr(0, cut > 3 ? cut - 3 : 0);
  const std::string_view second = rest.substr(first.size());

  tui::Renderer r;
  tui::testing::VScreen vs(width, height);
  for (const std::string_view frame : {first, second, first}) {
    vs.Apply(r.Render(frame, width, height));
    if (!vs.errors().empty() || !vs.Diff(r.Current()).empty() || vs.inSync()) std::abort();
  }
  return 0;
}
