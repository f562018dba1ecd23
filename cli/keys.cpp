// SPDX-License-Identifier: Apache-2.0
// keygen and id: making an identity that lasts, and naming it.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.hpp"
#include "global_options.hpp"
#include "text.hpp"

namespace trelm::cli {
namespace {

// Creates a new identity on disk, or prints the ids of identities that exist already. Parsing
// fills the options and stores one closure in the shared action; the key work starts when that
// closure is called. Making a key goes from generation to the key file, then to the optional
// OpenSSH copy, and prints the public key last, so an id on standard output means that every
// requested file was saved.
struct KeygenOptions {
  std::string out;
  bool encrypt = false;
  std::string sshFile;
};

int runKeygen(const Globals& g, const KeygenOptions& o) {
  if (g.passphraseFileFlag && !o.encrypt) {
    // A plain key file has no passphrase: a passphrase given for it means
    // the user expected it sealed.
    return UsageError(
        "--passphrase-file seals a key only with --encrypt; give --encrypt, or leave the "
        "passphrase out for a plain key file");
  }
  HoldingKey();
  auto signer = GenerateSigner();
  if (!signer) return Fail(signer.error().Message());
  auto saved =
      o.encrypt ? SaveKeyFile(o.out, **signer, PassphraseOf(g)) : SaveKeyFile(o.out, **signer);
  if (!saved) return Fail(saved.error().Message());
  // The key file is already on disk here and stays there when the second save fails. The message
  // names it for that reason: the run ends as a failure, yet a usable identity exists.
  if (!o.sshFile.empty()) {
    const std::string comment = "trelm agent " + (*signer)->PublicKey().substr(0, 16);
    if (auto r = SaveOpenSSHKeyFile(o.sshFile, **signer, comment); !r) {
      return Fail(r.error().Message() + " (the key file " + o.out + " was written)");
    }
  }
  std::printf("%s\n", (*signer)->PublicKey().c_str());
  return kExitOk;
}

// With --agent and no key named: every Ed25519 key of the agent.
int listAgentKeys(const Globals& g) {
  AgentOptions agent;
  agent.Timeout = AgentTimeout(g);
  auto keys = ListAgentKeys(Context::Background(), agent);
  if (!keys) return Fail(keys.error().Message());
  if (keys->empty()) return Fail("ssh-agent holds no Ed25519 key (ssh-add one)");
  for (const auto& k : *keys) {
    // The agent's words: escaped like all outside text (C1 controls too).
    std::printf("%s  %s  %s\n", ShowText(k.AgentID).c_str(), ShowText(k.Fingerprint).c_str(),
                ShowText(k.Comment).c_str());
  }
  return kExitOk;
}

int runId(const Globals& g) {
  // A key file that was set without --key on the command line does not count as naming a key, so
  // --agent still lists in that case. With both --agent and --key given, the signer is resolved
  // below and one id is printed.
  if (g.agent && (g.keyFile.empty() || !g.keyFileFlag)) return listAgentKeys(g);
  int status = kExitOk;
  auto signer = RequireSigner(g, status);
  if (!signer) return status;
  std::printf("%s\n", (*signer)->PublicKey().c_str());
  return kExitOk;
}

}  // namespace

void AddKeyCommands(CLI::App& app, const Globals& g, Action& action) {
  // The closure holds a share of these options, since the parser fills them and runKeygen reads
  // them after this function has returned.
  auto o = std::make_shared<KeygenOptions>();
  auto* keygen = app.add_subcommand(
      "keygen", "Write a new agent identity to a new key file and print its agent id.");
  keygen->add_option("-o,--output", o->out, "the key file to create (never overwritten)")
      ->type_name("FILE")
      ->required();
  keygen->add_flag("--encrypt", o->encrypt,
                   "seal the key with a passphrase, asked twice on the terminal (or read from "
                   "--passphrase-file, which is refused without --encrypt)");
  keygen
      ->add_option("--ssh", o->sshFile,
                   "also write the key in OpenSSH's format to FILE, for ssh-add (unencrypted: "
                   "load it, then delete it or run ssh-keygen -p on it)")
      ->type_name("FILE");
  keygen->callback([o, &g, &action] { action = [o, &g] { return runKeygen(g, *o); }; });

  auto* id = app.add_subcommand(
      "id",
      "Print the agent id (public key) of --key; with --agent alone, list the Ed25519 keys of "
      "ssh-agent: agent id, fingerprint, comment.");
  id->callback([&g, &action] { action = [&g] { return runId(g); }; });
}

}  // namespace trelm::cli
