// SPDX-License-Identifier: Apache-2.0
#pragma once

// What every subcommand of the trelm program shares: the global options, the
// client made from them, and how results and failures reach the terminal.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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

/// The options before or after any subcommand.
struct Globals {
  std::string url = "http://127.0.0.1:3000";
  std::string keyFile;
  std::optional<std::chrono::milliseconds> timeout;
  bool verbose = false;
};

/// A subcommand's work, chosen while parsing and run after it.
using Action = std::function<int()>;

/// "500ms", "5s", "1.5s", "2m", "1h"; nothing when the text is not a positive duration.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

/// One line on standard error, "trelm: <message>", and the failure status.
int Fail(std::string_view message);
/// A usage error: one line on standard error and status 2.
int UsageError(std::string_view message);

/// The identity of `--key`; a usage error when no key file was named.
[[nodiscard]] std::optional<std::shared_ptr<const Signer>> RequireSigner(const Globals& g,
                                                                         int& status);
/// The identity of `--key` when one was named, else a throwaway one: reads
/// name an agent too, but need not be a lasting one.
[[nodiscard]] std::optional<std::shared_ptr<const Signer>> AnySigner(const Globals& g, int& status);

/// A client of `--url` with `--timeout`, and with `-v` one line per request
/// on standard error.
[[nodiscard]] std::shared_ptr<const Client> MakeClient(const Globals& g,
                                                       std::shared_ptr<const Signer> signer);

/// Whether the stream is a terminal.
[[nodiscard]] bool IsTerminal(std::FILE* f);

/// The whole of a file, or of standard input for "-".
[[nodiscard]] Result<std::string> ReadInput(const std::string& path);

}  // namespace trelm::cli
