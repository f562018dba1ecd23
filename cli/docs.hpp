// SPDX-License-Identifier: Apache-2.0
#pragma once

// The program's help beyond the option lists (examples, exit statuses, the
// global options under each subcommand), and its manual pages and shell
// completions, all made from the parser's own option definitions so that
// they cannot drift from --help.

#include <string>

#include "trelm/errors.hpp"

namespace CLI {
class App;
}

namespace trelm::cli {

/// Makes `app` (the program's parser, its subcommands added) show examples,
/// exit statuses and, under each subcommand, the global options in --help.
void AddHelpSections(CLI::App& app);

/// Writes under `dir` the manual pages man/man1/trelm.1 and
/// man/man1/trelm-COMMAND.1 for every subcommand, and the completions
/// bash-completion/completions/trelm and zsh/vendor-completions/_trelm.
[[nodiscard]] Result<void> WriteDocs(const CLI::App& app, const std::string& dir);

/// The bash completion script of the program.
[[nodiscard]] std::string BashCompletion(const CLI::App& app);

/// The zsh completion script of the program (a file named _trelm).
[[nodiscard]] std::string ZshCompletion(const CLI::App& app);

}  // namespace trelm::cli
