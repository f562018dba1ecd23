// SPDX-License-Identifier: Apache-2.0
#include "http_messages.hpp"

#include <array>
#include <optional>
#include <string>

#include "detail/ascii.hpp"

namespace trelm::service {
namespace {

namespace ascii = detail::ascii;

// Turns the bytes of one request into an httplib request record, and an answer record back into
// bytes. parseRequest cuts the head at its CRLFs and gives the first line to parseRequestLine,
// which checks it and passes path and query through decode; the header lines and the body follow.
// answerBytes reads the method from such a record to decide whether the body is sent. Nothing is
// kept between calls: the results lie in the caller's record and the returned ParsedRequest.
constexpr std::array<std::string_view, 10> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// Decides where parseRequest puts the bytes after the head: in req.body for these four methods,
// else they are only reported through unreadBody.
bool takesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Gives 0 to 15, or -1 for anything but a hex digit; decode tells the two apart by the sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = ascii::toLower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// %XX escapes decoded, and `+` as a space where `plusIsSpace`; an escape
// that is not two hex digits is kept as it is.
std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // %2F gives 2 * 16 + 15 = 47, a slash. The digits are stepped over here, the percent sign
        // by the loop's own increment. %2B also leaves by this path, so it stays a plus even where
        // a bare one becomes a space.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

void parseQuery(std::string_view query, httplib::Params& params) {
  while (!query.empty()) {
    // Pairs are split before they are decoded, so an escaped & or = stays part of its name or
    // value.
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (key.empty()) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Params is a multimap: a=1&a=2 keeps both values.
    params.emplace(decode(key, true), decode(value, true));
  }
}

// "METHOD TARGET HTTP/1.x", one space apart.
bool parseRequestLine(std::string_view line, httplib::Request& req) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  bool known = false;
  for (auto m : kMethods) known = known || m == method;
  if (!known || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  // Written once every check has passed, so a refused line leaves req as it was.
  req.method = method;
  req.target = target;
  req.version = version;
  // Cut before decoding: /a%3Fb?c=1 has the path /a?b and the parameter c.
  const auto question = target.find('?');
  req.path = decode(target.substr(0, question), false);
  if (question != std::string_view::npos) parseQuery(target.substr(question + 1), req.params);
  return true;
}

}  // namespace

ParsedRequest parseRequest(std::string_view bytes, httplib::Request& req) {
  ParsedRequest out;
  const auto lineEnd = bytes.find("\r\n");
  const auto headEnd = bytes.find("\r\n\r\n");
  if (lineEnd == std::string_view::npos || headEnd == std::string_view::npos) {
    out.refusal = 400;
    return out;
  }
  if (lineEnd > kMaxRequestLineBytes) {
    out.refusal = 414;
    return out;
  }
  if (!parseRequestLine(bytes.substr(0, lineEnd), req)) {
    out.refusal = 400;
    return out;
  }
  // The bound takes in the CRLF at headEnd, which ends the last header line. With lineEnd 14 and
  // headEnd 20, the one line "A: b" starts at 16, `at` becomes 22 and the loop ends. Without
  // header lines the two are equal and the loop does not run.
  for (std::size_t at = lineEnd + 2; at < headEnd + 2;) {
    const std::size_t eol = bytes.find("\r\n", at);
    const std::string_view line = bytes.substr(at, eol - at);
    at = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // The request line and earlier fields are in req by now, so the caller must look at refusal
      // before using the record.
      out.refusal = 400;
      return out;
    }
    req.headers.emplace(std::string(line.substr(0, colon)),
                        std::string(ascii::trim(line.substr(colon + 1))));
  }
  const std::string_view body = bytes.substr(headEnd + 4);
  if (takesBody(req.method)) {
    req.body = body;
  } else {
    out.unreadBody = !body.empty();
  }
  const std::string connection = req.get_header_value("Connection");
  out.wantsClose = ascii::equalNoCase(connection, "close") ||
                   (req.version == "HTTP/1.0" && !ascii::equalNoCase(connection, "keep-alive"));
  return out;
}

// A status without a case here still goes out under its own number, but with the phrase "Unknown".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string answerBytes(const httplib::Request& req, const httplib::Response& res, bool close,
                        long keepAliveSeconds, std::size_t keepAliveMax) {
  std::string out;
  out.reserve(160 + res.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reasonPhrase(res.status);
  out += "\r\n";
  if (close) {
    out += "Connection: close\r\n";
  } else {
    // Keep-alive is HTTP/1.1's default: only how long and for how many.
    out += "Keep-Alive: timeout=";
    out += std::to_string(keepAliveSeconds);
    out += ", max=";
    out += std::to_string(keepAliveMax);
    out += "\r\n";
  }
  for (const auto& [name, value] : res.headers) {
    if (ascii::equalNoCase(name, "content-length") || ascii::equalNoCase(name, "connection")) {
      continue;  // the service's own to say
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  // Taken from the body for a HEAD too, which is told the length but not sent the bytes.
  out += std::to_string(res.body.size());
  out += "\r\n\r\n";
  if (req.method != "HEAD") out += res.body;
  return out;
}

}  // namespace trelm::service
