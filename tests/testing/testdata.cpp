// SPDX-License-Identifier: Apache-2.0
#include "testing/testdata.hpp"

#include <fstream>
#include <sstream>

namespace trelm::testing {

// Finds the test data and loads it as raw bytes or as table rows. Tables are read through the byte
// reader, so an unreadable file marks the running test as failed without stopping it and then
// yields no rows.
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

std::vector<std::vector<std::string>> readTsv(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(readFile(path));
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> cols;
    std::size_t at = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', at);
      // In the last column tab is npos, and npos - at is still large enough for substr to run to
      // the end of the line. So "a\tb\t" gives "a", "b" and an empty third column.
      cols.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    rows.push_back(std::move(cols));
  }
  return rows;
}

}  // namespace trelm::testing
