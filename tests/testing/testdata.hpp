// SPDX-License-Identifier: Apache-2.0
#pragma once

// Locating the test data corpora in tests/data. They are part of every clone,
// so a missing corpus is a failure, never a skip.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trelm::testing {

/// The test data directory if it exists, else nothing.
std::optional<std::filesystem::path> testdataDir();

/// The whole file as bytes; fails the test if it cannot be read.
std::string readFile(const std::filesystem::path& path);

/// The rows of a tab-separated table in the test data: blank lines and
/// lines that begin with '#' are passed over, the first other line is the
/// header and is left out, and each row is split at every tab.
std::vector<std::vector<std::string>> readTsv(const std::filesystem::path& path);

}  // namespace trelm::testing

/// Binds `var` to the test data directory, or fails the test when it is
/// missing.
#define TRELM_TESTDATA(var)                                 \
  const auto var##Opt = ::trelm::testing::testdataDir();    \
  if (!var##Opt) {                                          \
    FAIL() << "test data not found at " TRELM_TESTDATA_DIR  \
           << " (it belongs in tests/data of every clone)"; \
  }                                                         \
  const std::filesystem::path& var = *var##Opt
