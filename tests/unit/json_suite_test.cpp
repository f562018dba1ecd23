// SPDX-License-Identifier: Apache-2.0
// The JSONTestSuite parsing corpus against the decoder: every y_ file is
// accepted, every n_ file rejected, and each i_ file decides as the expected
// table says, with the decoded strings compared where the table gives them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "detail/json/reader.hpp"
#include "testing/matchers.hpp"
#include "testing/testdata.hpp"
#include "trelm/json.hpp"

namespace trelm {
namespace {

struct Expected {
  bool accepted = false;
  std::string decoded;  // the value as JSON text with \u escapes, or "-"
};

/// i_cases_expected.tsv: file, syntax_ok, float64_ok, decoded.
std::map<std::string, Expected> readExpectations(const std::filesystem::path& tsv) {
  std::map<std::string, Expected> out;
  for (const auto& cols : testing::readTsv(tsv)) {
    if (cols.size() < 4) continue;
    out[cols[0]] = Expected{cols[2] == "true", cols[3]};
  }
  return out;
}

TEST(JsonSuite, ParsingCorpus) {
  TRELM_TESTDATA(dir);
  const auto suite = dir / "JSONTestSuite";
  const auto expectations = readExpectations(suite / "i_cases_expected.tsv");
  ASSERT_FALSE(expectations.empty());

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(suite / "test_parsing")) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 300U);

  int accepted = 0;
  int rejected = 0;
  int compared = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string body = testing::readFile(path);
    json::Value v;
    const auto r = detail::decodeJSON(body, v);
    switch (name[0]) {
      case 'y':
        EXPECT_THAT(r, testing::IsOk()) << name;
        ++accepted;
        break;
      case 'n':
        EXPECT_FALSE(r.has_value()) << name;
        ++rejected;
        break;
      case 'i': {
        const auto it = expectations.find(name);
        ASSERT_NE(it, expectations.end()) << name << " is missing from the expected table";
        EXPECT_EQ(r.has_value(), it->second.accepted) << name;
        // Where the table shows the whole value, the decoded value must be it
        // (the table's text is plain ASCII with \u escapes).
        const std::string& shown = it->second.decoded;
        if (r && shown != "-" && shown.find("...(") == std::string::npos) {
          json::Value want;
          ASSERT_THAT(detail::decodeJSON(shown, want), testing::IsOk()) << name;
          EXPECT_EQ(v, want) << name;
          ++compared;
        }
        break;
      }
      default:
        break;
    }
  }
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(rejected, 188);
  EXPECT_GE(compared, 20);
}

}  // namespace
}  // namespace trelm
