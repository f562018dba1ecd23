// SPDX-License-Identifier: Apache-2.0
#pragma once

// The global options of the trelm program (those before or after any
// subcommand), and the identity and client made from them.
//
// This is the one place where global options are defined and turned into
// the client's `ClientOptions` or the signer: a new global option gets its
// field in `Globals`, its definition in `AddGlobalOptions` and its effect in
// `MakeClientOptions` (or `RequireSigner`), all in global_options.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"

namespace trelm::cli {

/// The values of the global options.
struct Globals {
  std::string url = "http://127.0.0.1:3000";
  std::string keyFile;  // a key file, or "ssh-agent:" and the agent's key
  bool agent = false;   // sign through ssh-agent
  std::string passphraseFile;
  std::optional<std::chrono::milliseconds> timeout;
  bool verbose = false;
  bool quiet = false;
  std::string caFile;  // TLS trust in place of the system's store
  std::string caPath;
  std::string tlsClientCertFile;  // mutual TLS; its key is not the agent key
  std::string tlsClientKeyFile;
  std::int64_t retries = 3;  // retries after the first attempt; 0: none
  std::optional<std::chrono::milliseconds> retryMaxWait;
  // Whether --key and --passphrase-file were given on the command line, not
  // taken from the environment: an explicit flag beats the environment.
  bool keyFileFlag = false;
  bool passphraseFileFlag = false;
};

/// Whether `name` (e.g. "--key") is among the arguments before any "--",
/// alone or as "--key=VALUE".
[[nodiscard]] bool GivenOnCommandLine(int argc, const char* const* argv, std::string_view name);

/// The longest one exchange with ssh-agent may take: --timeout, else 30 s.
[[nodiscard]] std::chrono::milliseconds AgentTimeout(const Globals& g);

/// Defines the global options on the program's parser, writing into `g`.
void AddGlobalOptions(CLI::App& app, Globals& g);

/// The client options that the global options ask for. `inFlight`: how
/// many calls the client keeps in flight at once; the retry budget lets
/// each of them be sent again once.
[[nodiscard]] ClientOptions MakeClientOptions(const Globals& g, std::size_t inFlight = 1);

/// A client of `--url` (without trailing slashes) made with
/// `MakeClientOptions`.
[[nodiscard]] std::shared_ptr<const Client> MakeClient(const Globals& g,
                                                       std::shared_ptr<const Signer> signer,
                                                       std::size_t inFlight = 1);

/// Marks the program as holding a key: no core dump, no ptrace by others.
void HoldingKey();

/// Where the passphrase of an encrypted key file comes from: the file of
/// `--passphrase-file` (or `TRELM_PASSPHRASE_FILE`), else the terminal. A
/// file that is not a regular one (a FIFO, a pipe) is waited for at most
/// `AgentTimeout` long, never for ever.
[[nodiscard]] PassphraseSource PassphraseOf(const Globals& g);

/// The identity of `--key` (either form of key file, or `ssh-agent:` and a
/// key of the agent) or of `--agent`; a usage error when none was named.
[[nodiscard]] std::optional<std::shared_ptr<const Signer>> RequireSigner(const Globals& g,
                                                                         int& status);
/// The identity of `--key` when one was named, else a throwaway one: reads
/// name an agent too, but need not be a lasting one.
[[nodiscard]] std::optional<std::shared_ptr<const Signer>> AnySigner(const Globals& g, int& status);

}  // namespace trelm::cli
