// SPDX-License-Identifier: Apache-2.0
#include "testing/testdata.hpp"

#include <fstream>
#include <sstream>

namespace trelm::testing {

std::optional<std::filesystem::path> testdataDir() {
  std::filesystem::path p(TRELM_TESTDATA_DIR);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return p;
  return std::nullopt;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace trelm::testing
