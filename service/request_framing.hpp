// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where one HTTP/1.1 request ends in the bytes received on a connection, so
// that the connection owner can read a whole request before a worker takes
// it: the head ends at its empty line, and the body is the head's
// Content-Length bytes. The head is only scanned for that; httplib parses it
// in full once it is complete.

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::service {

/// The largest request head read; a longer one is refused.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct Framing {
  enum class State {
    Incomplete,  ///< more bytes are needed
    Complete,    ///< `Length` bytes make the request
    Refused,     ///< the request cannot be read; answer `Status` and close
  };
  State Result = State::Incomplete;
  /// Head and body, once the head is complete.
  std::size_t Length = 0;
  /// Whether the head asks for "100 Continue" before the body is sent.
  bool ExpectsContinue = false;
  int Status = 0;
  std::string_view Code;
  std::string Message;
};

/// Frames the request at the start of `in`; bodies of more than `maxBody`
/// bytes are refused before they are read.
[[nodiscard]] Framing frameRequest(std::string_view in, std::size_t maxBody);

/// A complete answer with the JSON error body, announcing the close.
[[nodiscard]] std::string refusalAnswer(int status, std::string_view code,
                                        std::string_view message);

}  // namespace trelm::service
