// SPDX-License-Identifier: Apache-2.0
// health: the service's status, version and number of stored claims.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "commands.hpp"

namespace trelm::cli {
namespace {

int runHealth(const Globals& g, bool asJSON) {
  int status = kExitOk;
  auto signer = AnySigner(g, status);
  if (!signer) return status;
  auto health = MakeClient(g, *signer)->Health(Context::Background());
  if (!health) return Fail(health.error().Message());
  if (asJSON) {
    auto text = json::Marshal(**health);
    if (!text) return Fail(text.error().Message());
    std::printf("%s\n", text->c_str());
    return kExitOk;
  }
  std::printf("status: %s\nversion: %s\nassertions: %llu\n", (*health)->Status.c_str(),
              (*health)->Version.c_str(),
              static_cast<unsigned long long>((*health)->AssertionsCount));
  return kExitOk;
}

}  // namespace

void AddHealthCommand(CLI::App& app, const Globals& g, Action& action) {
  auto asJSON = std::make_shared<bool>(false);
  auto* health =
      app.add_subcommand("health", "Print the service's status, version and assertion count.");
  health->add_flag("--json", *asJSON, "the health record as JSON");
  health->callback(
      [&g, asJSON, &action] { action = [&g, asJSON] { return runHealth(g, *asJSON); }; });
}

}  // namespace trelm::cli
