// SPDX-License-Identifier: Apache-2.0
// health: the service's status, version and number of stored claims. Exit
// status 0 only when the service says "ok".

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string_view>

#include "commands.hpp"
#include "detail/ascii.hpp"
#include "text.hpp"

namespace trelm::cli {
namespace {

// Registers the health subcommand and carries it out in two stages: parsing only stores a closure
// in the shared action, and the request is made when that action is called. The run gets a signer,
// asks the service once and prints the record as text or JSON. Only then is the reported status
// turned into the exit status, so a service that is not ok still has its whole record shown.
bool isOk(std::string_view status) { return trelm::detail::ascii::equalNoCase(status, "ok"); }

int runHealth(const Globals& g, bool asJSON) {
  int status = kExitOk;
  auto signer = AnySigner(g, status);
  if (!signer) return status;
  auto health = MakeClient(g, *signer)->Health(Context::Background());
  if (!health) return Fail(health.error().Message());
  const HealthResponse& h = **health;
  if (asJSON) {
    auto text = json::Marshal(h);
    if (!text) return Fail(text.error().Message());
    std::printf("%s\n", text->c_str());
  } else {
    std::printf("status: %s\nversion: %s\nassertions: %llu\n", ShowText(h.Status).c_str(),
                ShowText(h.Version).c_str(), static_cast<unsigned long long>(h.AssertionsCount));
  }
  if (isOk(h.Status)) return kExitOk;
  return Fail("the service is not ok: its status is \"" + h.Status + "\"");
}

}  // namespace

void AddHealthCommand(CLI::App& app, const Globals& g, Action& action) {
  // Shared with the stored action, because the parser writes the flag and the action reads it
  // after this function has returned.
  auto asJSON = std::make_shared<bool>(false);
  auto* health = app.add_subcommand(
      "health",
      "Print the service's status, version and assertion count. Exit status 0 only when the "
      "status is ok (in any letter case).");
  health->add_flag("--json", *asJSON, "the health record as JSON");
  health->callback(
      [&g, asJSON, &action] { action = [&g, asJSON] { return runHealth(g, *asJSON); }; });
}

}  // namespace trelm::cli
