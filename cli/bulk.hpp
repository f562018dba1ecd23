// SPDX-License-Identifier: Apache-2.0
#pragma once

// Bulk submission: one assertion per input line, up to --jobs calls in
// flight from the main thread, one result line per input line.

#include <cstdint>
#include <string>

#include "global_options.hpp"
#include "results_file.hpp"

namespace trelm::cli {

struct BulkOptions {
  std::string input;    // a file, or "-" for standard input
  std::string results;  // a file; empty: standard output
  // Calls in flight at once, all from the main thread. 256 hides a service
  // 20 ms away up to about what one core signs and sends, and is the most
  // on loopback too (figures in the README); more pays only farther away.
  std::int64_t jobs = 256;
  std::int64_t skip = 0;  // input lines passed over before the first one taken
  ExistingResults existing = ExistingResults::Refuse;
  // Stop after this many lines in a row got no answer from the service.
  std::int64_t maxFailures = 10;
  // The longest line read whole; a longer one is recorded too_large. The
  // service takes bodies up to 1 MiB.
  std::int64_t maxLineBytes = std::int64_t{1} << 20;
  bool noProgress = false;
};

/// Runs the whole bulk submission; the exit status.
int RunBulk(const Globals& g, const BulkOptions& options);

}  // namespace trelm::cli
