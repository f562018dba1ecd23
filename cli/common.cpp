// SPDX-License-Identifier: Apache-2.0
#include "common.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace trelm::cli {

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto unitAt = text.find_first_not_of("0123456789.");
  if (unitAt == 0 || unitAt == std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + unitAt, value);
  if (ec != std::errc() || end != text.data() + unitAt) return std::nullopt;
  const std::string_view unit = text.substr(unitAt);
  double ms = 0;
  if (unit == "ms") {
    ms = value;
  } else if (unit == "s") {
    ms = value * 1e3;
  } else if (unit == "m") {
    ms = value * 60e3;
  } else if (unit == "h") {
    ms = value * 3600e3;
  } else {
    return std::nullopt;
  }
  // At least a millisecond, at most a day.
  if (!(ms >= 1 && ms <= 86400e3)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

int Fail(std::string_view message) {
  // Library messages start with "trelm" already.
  if (message.starts_with("trelm")) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  } else {
    std::fprintf(stderr, "trelm: %.*s\n", static_cast<int>(message.size()), message.data());
  }
  return kExitFailed;
}

int UsageError(std::string_view message) {
  std::fprintf(stderr, "trelm: %.*s (see --help)\n", static_cast<int>(message.size()),
               message.data());
  return kExitUsage;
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

std::shared_ptr<const Client> MakeClient(const Globals& g, std::shared_ptr<const Signer> signer) {
  ClientOptions options;
  if (g.timeout) options.Timeout = *g.timeout;
  options.UserAgentSuffix = std::string("trelm-cli/") + kVersion;
  if (g.verbose) options.Observer = printRequest;
  return NewClient(g.url, std::move(signer), std::move(options));
}

bool IsTerminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

Result<std::string> ReadInput(const std::string& path) {
  if (path == "-") {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return std::unexpected(Error::New("cannot read standard input"));
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::New(path + ": " + std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(Error::New(path + ": read failed"));
  return s.str();
}

}  // namespace trelm::cli
