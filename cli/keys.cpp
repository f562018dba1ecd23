// SPDX-License-Identifier: Apache-2.0
// keygen and id: making an identity that lasts, and naming it.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.hpp"

namespace trelm::cli {
namespace {

int runKeygen(const std::string& out) {
  auto signer = GenerateSigner();
  if (!signer) return Fail(signer.error().Message());
  if (auto r = SaveKeyFile(out, **signer); !r) return Fail(r.error().Message());
  std::printf("%s\n", (*signer)->PublicKey().c_str());
  return kExitOk;
}

int runId(const Globals& g) {
  int status = kExitOk;
  auto signer = RequireSigner(g, status);
  if (!signer) return status;
  std::printf("%s\n", (*signer)->PublicKey().c_str());
  return kExitOk;
}

}  // namespace

void AddKeyCommands(CLI::App& app, const Globals& g, Action& action) {
  auto out = std::make_shared<std::string>();
  auto* keygen = app.add_subcommand(
      "keygen", "Write a new agent identity to a new key file and print its agent id.");
  keygen->add_option("-o,--output", *out, "the key file to create (never overwritten)")
      ->type_name("FILE")
      ->required();
  keygen->callback([out, &action] { action = [out] { return runKeygen(*out); }; });

  auto* id = app.add_subcommand("id", "Print the agent id (public key) of --key.");
  id->callback([&g, &action] { action = [&g] { return runId(g); }; });
}

}  // namespace trelm::cli
