// SPDX-License-Identifier: Apache-2.0
#pragma once

// Bulk submission: one assertion per input line, over concurrent calls on one
// shared client, one result line per input line.

#include <cstdint>
#include <string>

#include "global_options.hpp"

namespace trelm::cli {

struct BulkOptions {
  std::string input;    // a file, or "-" for standard input
  std::string results;  // a file; empty: standard output
  int jobs = 4;
  std::uint64_t skip = 0;  // input lines passed over before the first one taken
};

/// Runs the whole bulk submission; the exit status.
int RunBulk(const Globals& g, const BulkOptions& options);

}  // namespace trelm::cli
