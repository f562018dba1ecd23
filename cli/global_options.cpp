// SPDX-License-Identifier: Apache-2.0
// The global options: defined once here, and turned into the client's
// options and the signer here. New global options go in this file.

#include "global_options.hpp"

#include <CLI/CLI.hpp>

#include "duration.hpp"

namespace trelm::cli {
namespace {

const char* outcomeText(RequestOutcome o) {
  switch (o) {
    case RequestOutcome::CreatingRequest:
      return "not sent";
    case RequestOutcome::BeforeResponse:
      return "no response";
    case RequestOutcome::ReadingBody:
      return "body cut short";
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

}  // namespace

void AddGlobalOptions(CLI::App& app, Globals& g) {
  app.add_option("--url", g.url, "base URL of the assertion service")
      ->envname("TRELM_URL")
      ->type_name("URL")
      ->capture_default_str();
  app.add_option("--key", g.keyFile, "key file of the agent identity")
      ->envname("TRELM_KEY_FILE")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--timeout", [&g](const std::string& text) { g.timeout = ParseDuration(text); },
         "whole-request time-out, e.g. 500ms, 5s, 2m (default 30s)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return ParseDuration(text) ? std::string()
                                       : "not a duration such as 500ms, 5s or 2m: " + text;
          },
          ""))
      ->type_name("DURATION");
  app.add_flag("-v,--verbose", g.verbose, "one line per request on standard error");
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
}

ClientOptions MakeClientOptions(const Globals& g) {
  ClientOptions options;
  if (g.timeout) options.WithTimeout(*g.timeout);
  options.WithUserAgentSuffix(std::string("trelm-cli/") + kVersion);
  if (g.verbose) options.WithObserver(printRequest);
  options.WithCAFile(g.caFile).WithCAPath(g.caPath);
  options.WithTLSClientCertFile(g.tlsClientCertFile).WithTLSClientKeyFile(g.tlsClientKeyFile);
  return options;
}

std::shared_ptr<const Client> MakeClient(const Globals& g, std::shared_ptr<const Signer> signer) {
  return NewClient(g.url, std::move(signer), MakeClientOptions(g));
}

std::optional<std::shared_ptr<const Signer>> RequireSigner(const Globals& g, int& status) {
  if (g.keyFile.empty()) {
    status = UsageError("no identity: give --key FILE or set TRELM_KEY_FILE");
    return std::nullopt;
  }
  auto signer = LoadKeyFile(g.keyFile);
  if (!signer) {
    status = Fail(signer.error().Message());
    return std::nullopt;
  }
  return *signer;
}

std::optional<std::shared_ptr<const Signer>> AnySigner(const Globals& g, int& status) {
  if (!g.keyFile.empty()) return RequireSigner(g, status);
  auto signer = GenerateSigner();
  if (!signer) {
    status = Fail(signer.error().Message());
    return std::nullopt;
  }
  return *signer;
}

}  // namespace trelm::cli
