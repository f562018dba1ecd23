// SPDX-License-Identifier: Apache-2.0
#include "outcome.hpp"

#include "line_reader.hpp"
#include "trelm/json.hpp"

namespace trelm::cli {

const char* VerdictWord(Verdict v) {
  switch (v) {
    case Verdict::Created:
      return "created";
    case Verdict::Exists:
      return "exists";
    case Verdict::Skipped:
      return "skipped";
    case Verdict::Malformed:
      return "malformed";
    case Verdict::TooLarge:
      return "too_large";
    case Verdict::Invalid:
      return "invalid";
    case Verdict::Signer:
      return "signer";
    case Verdict::Api:
      return "api";
    case Verdict::Transport:
      break;
  }
  return "transport";
}

namespace {

// An error text or code in a result line: whole up to a few KiB, so that a
// result line stays short whatever the service says.
std::string capped(const std::string& text) {
  constexpr std::size_t kMax = 4096;
  if (text.size() <= kMax) return json::MarshalString(text);
  std::size_t cut = kMax;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return json::MarshalString(text.substr(0, cut) + "...");
}

}  // namespace

std::string ResultLine(std::uint64_t line, const Outcome& o, std::uint64_t lineSum) {
  std::string out =
      "{\"line\":" + std::to_string(line) + ",\"result\":\"" + VerdictWord(o.verdict) + '"';
  if (o.stored()) {
    out += ",\"hash\":";
    out += capped(o.text);
  } else if (o.verdict != Verdict::Skipped) {
    if (o.verdict == Verdict::Api) {
      // An answer that could not be used has no status of its own.
      if (o.httpStatus > 0) out += ",\"status\":" + std::to_string(o.httpStatus);
      out += ",\"code\":";
      out += capped(o.code);
    }
    out += ",\"error\":";
    out += capped(o.text);
  }
  out += ",\"line_sum\":\"" + LineSum::Hex(lineSum) + "\"}\n";
  return out;
}

Outcome Classify(const Result<CreateResponse>& created) {
  Outcome o;
  if (created) {
    const bool before =
        created->Status == "exists" || (created->Status != "created" && created->StatusCode == 200);
    o.verdict = before ? Verdict::Exists : Verdict::Created;
    o.text = created->Hash;
    return o;
  }
  const Error& e = created.error();
  o.text = e.Message();
  switch (e.Kind()) {
    case ErrorKind::API:
      o.verdict = Verdict::Api;
      if (const auto* api = e.As<APIError>()) {
        o.code = api->Code;
        o.httpStatus = static_cast<long>(api->StatusCode);
      }
      break;
    case ErrorKind::Decode:
      // An answer came but could not be used (e.g. a body that is not JSON).
      o.verdict = Verdict::Api;
      o.code = "BAD_RESPONSE";
      break;
    case ErrorKind::Signer:
      o.verdict = Verdict::Signer;
      break;
    case ErrorKind::Transport:
    case ErrorKind::Timeout:
    case ErrorKind::Canceled:
    case ErrorKind::TLS:
    case ErrorKind::LocalFile:
      o.verdict = Verdict::Transport;
      break;
    case ErrorKind::Validation:
    case ErrorKind::Signature:
    case ErrorKind::Other:
      // Refused before anything was sent: the checks, or signing (a NaN).
      o.verdict = Verdict::Invalid;
      break;
  }
  return o;
}

std::optional<Outcome> CheckLine(const std::string& text) {
  Outcome o;
  if (text.find_first_not_of(" \t\r") == std::string::npos) {
    o.verdict = Verdict::Skipped;
    return o;
  }
  return std::nullopt;
}

}  // namespace trelm::cli
