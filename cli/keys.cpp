// SPDX-License-Identifier: Apache-2.0
// keygen and id: making an identity that lasts, and naming it.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.hpp"
#include "global_options.hpp"

namespace trelm::cli {
namespace {

// Creates key files and prints agent ids, for keygen and id. Parsing fills a shared KeygenOptions,
// and each callback stores the work in action to be run later with the global options. keygen
// generates a key, saves it and prints its public half last; id prints the key that RequireSigner
// finds, or lists those of ssh-agent.
struct KeygenOptions {
  std::string out;
  bool encrypt = false;
  std::string sshFile;
};

// Outside text for a terminal: control characters as \xNN.
std::string shown(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 text through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      // Room for the backslash, the x, two hex digits and the final NUL: ESC, 0x1b, becomes \x1b.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

int runKeygen(const Globals& g, const KeygenOptions& o) {
  // Comes before GenerateSigner, so the process is already marked when the private key exists.
  HoldingKey();
  auto signer = GenerateSigner();
  if (!signer) return Fail(signer.error().Message());
  auto saved =
      o.encrypt ? SaveKeyFile(o.out, **signer, PassphraseOf(g)) : SaveKeyFile(o.out, **signer);
  if (!saved) return Fail(saved.error().Message());
  // The key file is already in place here. If this second copy fails, the file stays and the
  // message says so, but no agent id is printed.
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
int listAgentKeys() {
  auto keys = ListAgentKeys(Context::Background());
  if (!keys) return Fail(keys.error().Message());
  if (keys->empty()) return Fail("ssh-agent holds no Ed25519 key (ssh-add one)");
  for (const auto& k : *keys) {
    std::printf("%s  %s  %s\n", k.AgentID.c_str(), k.Fingerprint.c_str(), shown(k.Comment).c_str());
  }
  return kExitOk;
}

int runId(const Globals& g) {
  // --agent with a --key of ssh-agent:... names one key, so it goes on to RequireSigner instead of
  // the list.
  if (g.agent && g.keyFile.empty()) return listAgentKeys();
  int status = kExitOk;
  auto signer = RequireSigner(g, status);
  if (!signer) return status;
  std::printf("%s\n", (*signer)->PublicKey().c_str());
  return kExitOk;
}

}  // namespace

void AddKeyCommands(CLI::App& app, const Globals& g, Action& action) {
  // The callback and the action each hold a share of the options, which therefore outlive this
  // function. g and action are captured by reference and must stay alive until the action has run.
  auto o = std::make_shared<KeygenOptions>();
  auto* keygen = app.add_subcommand(
      "keygen", "Write a new agent identity to a new key file and print its agent id.");
  keygen->add_option("-o,--output", o->out, "the key file to create (never overwritten)")
      ->type_name("FILE")
      ->required();
  keygen->add_flag("--encrypt", o->encrypt,
                   "seal the key with a passphrase, asked twice on the terminal (or read from "
                   "--passphrase-file)");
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
