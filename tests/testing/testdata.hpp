#pragma once

// Locating the external test data. Tests that need it skip with a reason when
// it is absent, unless TRELM_REQUIRE_TESTDATA=1 is set in the environment (CI),
// in which case its absence is a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace trelm::testing {

/// The test data directory if it exists, else nothing.
std::optional<std::filesystem::path> testdataDir();

/// The whole file as bytes; fails the test if it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace trelm::testing

/// Binds `var` to the test data directory, or skips (fails under
/// TRELM_REQUIRE_TESTDATA=1) when it is missing.
#define TRELM_TESTDATA_OR_SKIP(var)                                                              \
  const auto var##Opt = ::trelm::testing::testdataDir();                                         \
  if (!var##Opt) {                                                                               \
    if (const char* req = std::getenv("TRELM_REQUIRE_TESTDATA"); req && *req == '1') {           \
      FAIL() << "test data not found at " TRELM_TESTDATA_DIR << " but TRELM_REQUIRE_TESTDATA=1"; \
    }                                                                                            \
    GTEST_SKIP() << "external test data not found at " TRELM_TESTDATA_DIR                        \
                 << " (configure with -DTRELM_TESTDATA_DIR=...)";                                \
  }                                                                                              \
  const std::filesystem::path& var = *var##Opt
