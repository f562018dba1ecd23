// SPDX-License-Identifier: Apache-2.0
// trelm: the command line of the trelm library. Parses arguments, then runs
// the one subcommand given; the work itself is the library's.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "commands.hpp"

int main(int argc, char** argv) {
  using namespace trelm::cli;
  CLI::App app("trelm: submit, query and verify signed assertions.", "trelm");
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("trelm ") + trelm::kVersion);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("trelm: ") + e.what() + " (see --help)\n";
  });

  Globals g;
  AddGlobalOptions(app, g);

  Action action;
  AddKeyCommands(app, g, action);
  AddAssertCommand(app, g, action);
  AddQueryCommands(app, g, action);
  AddHealthCommand(app, g, action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  return action ? action() : kExitUsage;
}
