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
  // Only a view is kept, so the code's text must outlive the Framing; the message is owned.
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

// The bytes of a token (RFC 9110): methods and field names.
bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The header lines of a head whose every line ends in CRLF and holds no
// control byte: what its body's length is, and whether it expects 100
// Continue. `Length` is the body's alone.
Framing frameHead(std::string_view head, std::size_t maxBody) {
  Framing f;
  std::optional<std::uint64_t> length;
  // The request line is httplib's to judge; the header lines follow it.
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    const auto colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // White space before the colon too: a name read differently by another
    // parser could carry a length this one does not see.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenByte(static_cast<unsigned char>(c)); })) {
      return refuse(400, codes::kBadRequest,
                    "a header line must be a field name, a colon and a value");
    }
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
    if (length) {
      return refuse(400, codes::kBadRequest, "the request has more than one Content-Length");
    }
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(400, codes::kBadRequest, "Content-Length must be a decimal number of bytes");
    }
    std::uint64_t n = 0;
    for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    length = n;
  }
  if (length && *length > maxBody) {
    return refuse(413, codes::kPayloadTooLarge,
                  "request body exceeds " + std::to_string(maxBody) + " bytes");
  }
  f.Length = static_cast<std::size_t>(length.value_or(0));
  return f;
}
}  // namespace

Framing RequestFramer::Frame(std::string_view in, std::size_t maxBody) {
  if (!framed) {
    // Only the bytes not checked yet: a head that grows a byte at a time is
    // read once in all, not once per byte.
    const std::size_t limit = std::min(in.size(), kMaxHeadBytes + 4);
    std::size_t headEnd = std::string_view::npos;
    std::size_t i = checked;
    for (; i < limit; ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      // Every method is a token. A first byte that cannot begin one (a TLS
      // handshake, say) is answered at once instead of at the deadline.
      if (i == 0 && !isTokenByte(c)) {
        return refuse(400, codes::kBadRequest, "not an HTTP/1.1 request");
      }
      if (c == '\r') {
        if (i + 1 >= in.size()) break;  // its LF may come next
        if (in[i + 1] != '\n') {
          return refuse(400, codes::kBadRequest, "a CR without LF in the request head");
        }
        continue;
      }
      if (c == '\n') {
        if (in[i - 1] != '\r') {
          return refuse(400, codes::kBadRequest, "a LF without CR in the request head");
        }
        if (i >= 3 && in[i - 2] == '\n' && in[i - 3] == '\r') {
          headEnd = i - 3;
          break;
        }
        continue;
      }
      if ((c == ' ' || c == '\t') && in[i - 1] == '\n') {
        return refuse(400, codes::kBadRequest,
                      "a header line begins with white space (obsolete line folding)");
      }
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return refuse(400, codes::kBadRequest, "a control byte in the request head");
      }
    }
    checked = i;
    if (headEnd == std::string_view::npos) {
      if (in.size() >= kMaxHeadBytes + 4) {
        return refuse(431, codes::kHeadTooLarge,
                      "request head exceeds " + std::to_string(kMaxHeadBytes) + " bytes");
      }
      return {};
    }
    Framing f = frameHead(in.substr(0, headEnd + 2), maxBody);
    if (f.Result == Framing::State::Refused) return f;
    f.Length += headEnd + 4;
    head = f;
    framed = true;
  }
  Framing f = head;
  if (in.size() >= f.Length) f.Result = Framing::State::Complete;
  return f;
}

Framing frameRequest(std::string_view in, std::size_t maxBody) {
  RequestFramer framer;
  return framer.Frame(in, maxBody);
}

std::string refusalAnswer(int status, std::string_view code, std::string_view message) {
  // Built first because the Content-Length header needs its size.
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
