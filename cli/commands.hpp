// SPDX-License-Identifier: Apache-2.0
#pragma once

// The subcommands. Each adds itself to the program's parser and, when it is
// the one given, leaves its work in `action`.

#include "global_options.hpp"

namespace trelm::cli {

/// keygen, id.
void AddKeyCommands(CLI::App& app, const Globals& g, Action& action);
/// assert: one assertion from flags, or many from --input.
void AddAssertCommand(CLI::App& app, const Globals& g, Action& action);
/// query, verify.
void AddQueryCommands(CLI::App& app, const Globals& g, Action& action);
/// health.
void AddHealthCommand(CLI::App& app, const Globals& g, Action& action);

}  // namespace trelm::cli
