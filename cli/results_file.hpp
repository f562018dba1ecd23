// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where the result lines of a bulk run go, opened so that no data is ever
// lost: never the input itself, never over earlier results unless the user
// said to, and with --resume after the last complete line of earlier ones.

#include <cstdint>
#include <cstdio>
#include <string>

#include "trelm/errors.hpp"

namespace trelm::cli {

/// What to do with a results file that already holds something.
enum class ExistingResults {
  Refuse,     ///< fail, naming --resume and --overwrite
  Overwrite,  ///< replace what it holds
  Resume,     ///< keep its complete lines, go on after the last one
};

/// An opened results file, or standard output.
struct ResultsFile {
  std::FILE* out = nullptr;
  /// The input line of the last complete result kept (with Resume), else 0.
  std::uint64_t lastLine = 0;
  /// Whether `out` is standard output.
  bool standardOutput = true;
};

/// Opens `path` (empty: standard output) for the results of the input
/// `inputFd`. Refuses a results file that is the input (same device and
/// inode, however named). With Resume, drops a last line cut short and
/// reads the input line of the last complete one; a file that does not
/// exist yet is started empty. Only a regular file with content counts as
/// holding something: devices and pipes are written as they are.
[[nodiscard]] Result<ResultsFile> OpenResults(const std::string& path, int inputFd,
                                              ExistingResults existing);

/// The input line named by one result line ({"line":N,...}); 0 when the
/// text is not a result line.
[[nodiscard]] std::uint64_t ResultLineNumber(const std::string& text);

}  // namespace trelm::cli
