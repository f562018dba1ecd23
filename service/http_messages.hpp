// SPDX-License-Identifier: Apache-2.0
#pragma once

// One HTTP/1.1 exchange as the service speaks it: a complete request's bytes
// (its head and its Content-Length body, read whole by the connection owner
// and checked by the request framing) parsed into httplib's request record,
// and an answer record written out as bytes. httplib's request and response
// records are used through their public members only; parsing, routing and
// writing are the service's own, so that the service owns every byte that
// crosses its sockets.

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::service {

/// The longest request line served; a longer one is refused with 414.
inline constexpr std::size_t kMaxRequestLineBytes = 8192;

/// What parsing a request found.
struct ParsedRequest {
  /// 0 when the request can be routed, else the status that refuses it
  /// (400 for a request line or header line that cannot be read, 414 for a
  /// request line over `kMaxRequestLineBytes`).
  int refusal = 0;
  /// The client asked to close (`Connection: close`, or HTTP/1.0 without
  /// `Connection: Keep-Alive`).
  bool wantsClose = false;
  /// The method takes no body (GET, HEAD, OPTIONS, ...) but one was sent:
  /// the answer must close the connection, as the body is not read as one.
  bool unreadBody = false;
};

/// Parses `bytes`, one complete request, into `req`: method, target, path
/// (percent-decoded), the query's parameters (percent-decoded, `+` as a
/// space; a parameter without `=` has an empty value, one without a name is
/// dropped), version, header fields (values without surrounding blanks) and
/// the body of the methods that take one (POST, PUT, PATCH, DELETE).
[[nodiscard]] ParsedRequest parseRequest(std::string_view bytes, httplib::Request& req);

/// The reason phrase of `status`, e.g. "Not Found"; "Unknown" for others.
[[nodiscard]] const char* reasonPhrase(int status);

/// The bytes of the answer `res` to `req`: the status line, the connection's
/// fate (`Connection: close`, or a `Keep-Alive` field with
/// `keepAliveSeconds` and `keepAliveMax`), the answer's own header fields, its Content-Length, and
/// its body unless `req` is a HEAD.
[[nodiscard]] std::string answerBytes(const httplib::Request& req, const httplib::Response& res,
                                      bool close, long keepAliveSeconds, std::size_t keepAliveMax);

}  // namespace trelm::service
