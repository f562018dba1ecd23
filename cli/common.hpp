// SPDX-License-Identifier: Apache-2.0
#pragma once

// What every subcommand of the trelm program shares: exit statuses, and how
// failures and input reach and leave the program.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "trelm/trelm.hpp"

namespace CLI {
class App;
}

namespace trelm::cli {

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

/// A subcommand's work, chosen while parsing and run after it.
using Action = std::function<int()>;

/// One line on standard error, "trelm: <message>", and the failure status.
int Fail(std::string_view message);
/// A usage error: one line on standard error and status 2.
int UsageError(std::string_view message);

/// Whether the stream is a terminal.
[[nodiscard]] bool IsTerminal(std::FILE* f);

/// The whole of a file, or of standard input for "-".
[[nodiscard]] Result<std::string> ReadInput(const std::string& path);

}  // namespace trelm::cli
