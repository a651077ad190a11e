/*
 * Makes a uniquely named directory with mkdtemp under the system's temporary path, or under /tmp
 * when that lookup fails, and deletes the whole tree on destruction, ignoring errors.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <system_error>

namespace lumo_test {

TempDir::TempDir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "lumo-test-XXXXXX").string();
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace lumo_test
