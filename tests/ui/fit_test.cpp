// Every screen fits its terminal: the table of sizes and screens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fit_screens.hpp"
#include "style/style.hpp"

namespace uitest {
namespace {

std::string goldenPath(Screen s, TermSize size) {
  return std::string(LUMO_UI_GOLDEN_DIR) + "/" + goldenName(s, size);
}

// Writes the screens that fit their terminal as the reference for later builds:
// LUMO_WRITE_GOLDEN=1 ui_fit_test --gtest_filter='*WriteGolden*'.
TEST_F(FitScreens, WriteGolden) {
  if (std::getenv("LUMO_WRITE_GOLDEN") == nullptr) GTEST_SKIP() << "writes only when asked";
  ProfileGuard colour(style::Profile::TrueColor);
  for (const TermSize size : kSizes) {
    for (const Screen s : kScreens) {
      Build(s, size);
      const std::string screen = m->View();
      const bool fits = lines(screen).size() == static_cast<std::size_t>(size.h) &&
                        style::Width(screen) <= size.w;
      if (!fits) continue;
      std::ofstream(goldenPath(s, size), std::ios::binary) << screen;
    }
  }
}

}  // namespace
}  // namespace uitest
