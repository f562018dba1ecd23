// SPDX-License-Identifier: Apache-2.0
// The global options: defined once here, and turned into the client's
// options and the signer here. New global options go in this file.

#include "global_options.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>

#include "option_parsing.hpp"
#include "passphrase_input.hpp"
#include "text.hpp"

namespace trelm::cli {
namespace {

// Binds the global options to the parser and, once parsing has filled Globals, builds the client
// and the signer from them. MakeClient takes its settings from MakeClientOptions and may join a
// second observer to the one that prints requests. AnySigner hands over to RequireSigner as soon
// as an identity was named. Both write their status argument only when they return nothing, so a
// caller can pass it on as the exit status.
const char* outcomeText(RequestOutcome o) {
  switch (o) {
    case RequestOutcome::CreatingRequest:
      return "not sent";
    case RequestOutcome::BeforeResponse:
      return "no response";
    case RequestOutcome::ReadingBody:
      return "body cut short";
    // printRequest shows the status code for this outcome, so it needs no words. The switch has no
    // default case, which lets a compiler warn about an enumerator that is not handled.
    case RequestOutcome::Response:
      break;
  }
  return "";
}

void printRequest(const RequestEvent& e) {
  const double ms = std::chrono::duration<double, std::milli>(e.Duration).count();
  std::string status =
      e.Outcome == RequestOutcome::Response ? std::to_string(e.StatusCode) : outcomeText(e.Outcome);
  // One fprintf per line, so lines of concurrent requests do not mix.
  std::fprintf(stderr, "trelm: %.*s %.*s %s %.1f ms, %llu bytes sent, %llu received\n",
               static_cast<int>(e.Method.size()), e.Method.data(), static_cast<int>(e.Path.size()),
               e.Path.data(), status.c_str(), ms, static_cast<unsigned long long>(e.BytesSent),
               static_cast<unsigned long long>(e.BytesReceived));
}

// While the terminal asks for a passphrase, the signals that would end or
// stop the program are caught, without SA_RESTART, so that the read ends
// and the library gives the terminal its echo back; then the signal is
// raised again with the handler the program had. The program asks from one
// thread, before any other starts.
std::atomic<int> promptSignal{0};
extern "C" void notePromptSignal(int sig) { promptSignal.store(sig); }

class PromptSignals {
 public:
  PromptSignals() {
    promptSignal.store(0);
    struct sigaction sa {};
    sa.sa_handler = notePromptSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &saved[i]);
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;
  ~PromptSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
    if (const int sig = promptSignal.exchange(0); sig != 0) ::raise(sig);
  }

 private:
  static constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};
  std::array<struct sigaction, kSignals.size()> saved{};
};

PassphraseSource terminalPassphrase() {
  return [ask = PassphraseFromTerminal()](PassphraseUse use,
                                          std::span<char> out) -> Result<std::size_t> {
    const PromptSignals caught;
    return ask(use, out);
  };
}

}  // namespace

void AddGlobalOptions(CLI::App& app, Globals& g) {
  app.add_option("--url", g.url, "base URL of the assertion service")
      ->envname("TRELM_URL")
      ->type_name("URL")
      ->capture_default_str()
      ->transform(CLI::Validator(
          [](std::string& url) {
            // The service's paths follow the base URL, so "http://h/" would
            // ask for "//v1/health".
            url = StripTrailingSlashes(url);
            if (url.starts_with("http://") || url.starts_with("https://")) return std::string();
            return std::string("the URL needs its scheme, http:// or https://");
          },
          ""));
  app.add_option("--key", g.keyFile,
                 "key file of the agent identity, plain or encrypted, or ssh-agent:SHA256:... for "
                 "a key of ssh-agent")
      ->envname("TRELM_KEY_FILE")
      ->type_name("FILE");
  app.add_flag("--agent", g.agent,
               "sign through ssh-agent (SSH_AUTH_SOCK) with its only Ed25519 key, or the one "
               "--key ssh-agent:... names");
  app.add_option("--passphrase-file", g.passphraseFile,
                 "file holding the passphrase of an encrypted key file (default: ask on the "
                 "terminal)")
      ->envname("TRELM_PASSPHRASE_FILE")
      ->type_name("FILE");
  AddDurationOption(app, "--timeout", g.timeout,
                    "whole-request time-out, e.g. 500ms, 5s, 1m30s (default 30s)")
      ->envname("TRELM_TIMEOUT");
  app.add_flag("-v,--verbose", g.verbose, "one line per request on standard error");
  app.add_flag("-q,--quiet", g.quiet, "no summary and no progress on standard error");
  app.add_option("--cacert", g.caFile,
                 "PEM file of the CAs to trust for TLS, in place of the system's")
      ->envname("TRELM_CA_FILE")
      ->type_name("FILE");
  app.add_option("--capath", g.caPath,
                 "directory of hashed CA certificates (openssl rehash) to trust for TLS, in place "
                 "of the system's")
      ->envname("TRELM_CA_PATH")
      ->type_name("DIR");
  app.add_option("--client-cert", g.tlsClientCertFile,
                 "PEM file of the TLS client certificate, for a gateway that asks for one")
      ->type_name("FILE");
  app.add_option("--client-key", g.tlsClientKeyFile,
                 "PEM file of the TLS client certificate's key (not the agent key of --key)")
      ->type_name("FILE");
  AddIntegerOption(app, "--retries", g.retries, 0, 100,
                   "send a call again up to N times when it got no answer (also within half of "
                   "--timeout) or a refusal that may pass (408, 429, 5xx), with random backoff; "
                   "0: never (default 3)")
      ->envname("TRELM_RETRIES");
  AddDurationOption(app, "--retry-max-wait", g.retryMaxWait,
                    "the longest wait before a retry, and the longest Retry-After of the service "
                    "that is waited for (default 10s); every wait ends within --timeout");
}

bool GivenOnCommandLine(int argc, const char* const* argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == name ||
        (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

std::chrono::milliseconds AgentTimeout(const Globals& g) {
  return g.timeout.value_or(std::chrono::milliseconds(30000));
}

ClientOptions MakeClientOptions(const Globals& g, std::size_t inFlight) {
  ClientOptions options;
  if (g.timeout) options.WithTimeout(*g.timeout);
  options.WithUserAgentSuffix(std::string("trelm-cli/") + kVersion);
  if (g.verbose) options.WithObserver(printRequest);
  options.WithCAFile(g.caFile).WithCAPath(g.caPath);
  options.WithTLSClientCertFile(g.tlsClientCertFile).WithTLSClientKeyFile(g.tlsClientKeyFile);
  if (g.retries > 0) {
    RetryPolicy policy;
    policy.MaxAttempts = static_cast<int>(g.retries) + 1;
    policy.InitialBackoff = std::chrono::milliseconds(200);
    policy.MaxBackoff = g.retryMaxWait.value_or(std::chrono::milliseconds(10000));
    // An attempt that has had half of the call's time without an answer is
    // given up and sent again (a stalled connection), leaving time to do so.
    policy.AttemptTimeout = options.Timeout() / 2;
    // Every call in flight may fail at once (a connection reset, a restart
    // of the service): each of them may be sent again once from the start.
    policy.Budget->Burst = std::max(policy.Budget->Burst, static_cast<double>(inFlight));
    options.WithRetry(std::move(policy));
  }
  return options;
}

std::shared_ptr<const Client> MakeClient(const Globals& g, std::shared_ptr<const Signer> signer,
                                         std::size_t inFlight) {
  return NewClient(StripTrailingSlashes(g.url), std::move(signer), MakeClientOptions(g, inFlight));
}

// The setting covers the whole process from this call on, so it has to come before key bytes enter
// memory: RequireSigner calls it before loading a key file, and runKeygen before generating the
// key.
void HoldingKey() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

PassphraseSource PassphraseOf(const Globals& g) {
  if (g.passphraseFile.empty()) return terminalPassphrase();
  return PassphraseFromAnyFile(g.passphraseFile, AgentTimeout(g));
}

std::optional<std::shared_ptr<const Signer>> RequireSigner(const Globals& g, int& status) {
  constexpr std::string_view agentPrefix = "ssh-agent:";
  const bool viaAgent = g.agent || g.keyFile.starts_with(agentPrefix);
  // --agent given, and a key file from TRELM_KEY_FILE: the flag wins.
  const std::string keyFile =
      g.agent && !g.keyFileFlag && !g.keyFile.starts_with(agentPrefix) ? std::string() : g.keyFile;
  if (keyFile.empty() && !viaAgent) {
    status = UsageError("no identity: give --key FILE, --agent, or set TRELM_KEY_FILE");
    return std::nullopt;
  }
  Result<std::shared_ptr<const Signer>> signer = std::unexpected(Error::New(""));
  if (viaAgent) {
    std::string_view key = keyFile;
    if (key.starts_with(agentPrefix)) {
      key.remove_prefix(agentPrefix.size());
    } else if (!key.empty()) {
      status = UsageError("--agent takes its key as --key ssh-agent:SHA256:..., not a key file");
      return std::nullopt;
    }
    AgentOptions agent;
    agent.Timeout = AgentTimeout(g);
    signer = SignerFromAgent(key, agent);
  } else {
    HoldingKey();  // before the key is read
    signer = LoadKeyFile(keyFile, PassphraseOf(g));
  }
  if (!signer) {
    status = Fail(signer.error().Message());
    return std::nullopt;
  }
  return *signer;
}

std::optional<std::shared_ptr<const Signer>> AnySigner(const Globals& g, int& status) {
  // A named identity that cannot be loaded is reported as an error; a generated one does not take
  // its place.
  if (!g.keyFile.empty() || g.agent) return RequireSigner(g, status);
  auto signer = GenerateSigner();
  if (!signer) {
    status = Fail(signer.error().Message());
    return std::nullopt;
  }
  return *signer;
}

}  // namespace trelm::cli
