// SPDX-License-Identifier: Apache-2.0
#include "request_framing.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "detail/ascii.hpp"
#include "handlers.hpp"

namespace trelm::service {
namespace {

using detail::ascii::trim;
constexpr auto namesEqual = detail::ascii::equalNoCase;

Framing refuse(int status, std::string_view code, std::string message) {
  Framing f;
  f.Result = Framing::State::Refused;
  f.Status = status;
  f.Code = code;
  f.Message = std::move(message);
  return f;
}

const char* reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

Framing frameRequest(std::string_view in, std::size_t maxBody) {
  const auto headEnd = in.substr(0, kMaxHeadBytes + 4).find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (in.size() >= kMaxHeadBytes + 4) {
      return refuse(431, codes::kHeadTooLarge,
                    "request head exceeds " + std::to_string(kMaxHeadBytes) + " bytes");
    }
    return {};
  }
  const std::string_view head = in.substr(0, headEnd + 2);
  Framing f;
  std::optional<std::uint64_t> length;
  // The request line is httplib's to judge; the header lines follow it.
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (namesEqual(name, "transfer-encoding")) {
      return refuse(411, codes::kLengthRequired,
                    "a request body needs Content-Length; transfer codings are not accepted");
    }
    if (namesEqual(name, "expect")) {
      f.ExpectsContinue = f.ExpectsContinue || namesEqual(value, "100-continue");
      continue;
    }
    if (!namesEqual(name, "content-length")) continue;
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(400, codes::kBadRequest, "Content-Length must be a decimal number of bytes");
    }
    std::uint64_t n = 0;
    for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (length && *length != n) {
      return refuse(400, codes::kBadRequest, "the request has differing Content-Length values");
    }
    length = n;
  }
  if (length && *length > maxBody) {
    return refuse(413, codes::kPayloadTooLarge,
                  "request body exceeds " + std::to_string(maxBody) + " bytes");
  }
  f.Length = headEnd + 4 + static_cast<std::size_t>(length.value_or(0));
  if (in.size() >= f.Length) f.Result = Framing::State::Complete;
  return f;
}

std::string refusalAnswer(int status, std::string_view code, std::string_view message) {
  const std::string body = errorBody(code, message);
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n";
  if (status == 503) out += "Retry-After: 1\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace trelm::service
