// SPDX-License-Identifier: Apache-2.0
// The global options: defined once here, and turned into the client's
// options and the signer here. New global options go in this file.

#include "global_options.hpp"

#include <CLI/CLI.hpp>

#include "option_parsing.hpp"
#include "text.hpp"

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
  app.add_option("--key", g.keyFile, "key file of the agent identity")
      ->envname("TRELM_KEY_FILE")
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

std::shared_ptr<const Client> MakeClient(const Globals& g, std::shared_ptr<const Signer> signer,
                                         RequestObserver alsoObserve) {
  ClientOptions options = MakeClientOptions(g);
  if (alsoObserve) {
    options.WithObserver(
        [first = options.Observer(), second = std::move(alsoObserve)](const RequestEvent& e) {
          if (first) first(e);
          second(e);
        });
  }
  return NewClient(StripTrailingSlashes(g.url), std::move(signer), std::move(options));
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
