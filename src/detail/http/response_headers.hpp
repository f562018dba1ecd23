// SPDX-License-Identifier: Apache-2.0
#pragma once

// The response header lines of one transfer, as libcurl hands them over one
// by one: interim answers (1xx), redirects that libcurl follows and the final
// response each come as a block of lines. Bytes in, facts out; no I/O.

#include <cstdint>
#include <string>
#include <string_view>

namespace trelm::detail {

/// What the header lines of one block said.
struct HeaderBlock {
  long status = 0;                  // 0 until a well-formed status line came
  bool hasLocation = false;         // a non-empty Location
  bool gzip = false;                // Content-Encoding: gzip
  std::int64_t contentLength = -1;  // -1 when absent or malformed
  std::string retryAfter = {};      // the Retry-After value as sent, trimmed; empty: none
};

class ResponseHeaders {
 public:
  /// What one line meant for the transfer.
  enum class Event {
    None,         // a header field, or the end of a block that is not the final one
    NewResponse,  // a status line: whatever came before is not the final response
    Redirect,     // the end of a 3xx block with a Location, which is followed
    Final,        // the end of the final response's headers; its body comes next
  };

  /// Takes one line, its CR LF included.
  Event feed(std::string_view line);

  /// The block being read, or the final one once `finalSeen()`.
  [[nodiscard]] const HeaderBlock& block() const { return current; }
  /// Whether the final response's headers have all arrived.
  [[nodiscard]] bool finalSeen() const { return done; }

 private:
  HeaderBlock current;
  bool done = false;
};

}  // namespace trelm::detail
