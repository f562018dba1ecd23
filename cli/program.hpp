// SPDX-License-Identifier: Apache-2.0
#pragma once

// The whole program: its parser with every subcommand, and the run of one
// command line.

#include <memory>

#include "global_options.hpp"

namespace trelm::cli {

/// The parser with the global options and every subcommand; parsing leaves
/// the chosen subcommand's work in `action`.
struct Program {
  Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  std::unique_ptr<CLI::App> app;
  Globals globals;
  Action action;
  // Hidden: write the manual pages and shell completions under this
  // directory (man/man1, bash-completion/completions, zsh/vendor-completions).
  std::string generateDocs;
  // The command of `trelm help COMMAND`.
  std::string helpTopic;

 private:
  void addHelpAndVersion();
};

/// Parses the command line and runs it; the exit status.
int RunProgram(int argc, const char* const* argv);

/// The subcommand nearest to `word` by edit distance, when one is near
/// enough to be a typo of it; else empty.
[[nodiscard]] std::string NearestCommand(const CLI::App& app, const std::string& word);

}  // namespace trelm::cli
