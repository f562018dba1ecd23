// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where one HTTP/1.1 request ends in the bytes received on a connection, so
// that the connection owner can read a whole request before a worker takes
// it: the head ends at its empty line, and the body is the head's
// Content-Length bytes. The head is checked strictly on the way, so that the
// service and httplib, which parses it once it is complete, can never read
// one request's bytes differently: lines end in CRLF, no NUL, no other
// control byte, no bare CR or LF, no folded line, no space between a field
// name and its colon, at most one Content-Length and no Transfer-Encoding.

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

/// Frames one request as its bytes arrive. Each call checks only the bytes
/// that came since the one before, and once the head is complete it is not
/// read again, so a request that arrives a byte at a time costs time in
/// proportion to its size, not to its square.
class RequestFramer {
 public:
  /// `in` holds the request's bytes from its start: those of the last call,
  /// and perhaps more after them. Bodies of more than `maxBody` bytes are
  /// refused before they are read.
  [[nodiscard]] Framing Frame(std::string_view in, std::size_t maxBody);

  /// The next call frames a new request.
  void Reset() { *this = RequestFramer(); }

 private:
  std::size_t checked = 0;  // bytes of the head checked so far
  bool framed = false;      // the head is complete; `head` holds what it says
  Framing head;
};

/// Frames the request at the start of `in` in one go.
[[nodiscard]] Framing frameRequest(std::string_view in, std::size_t maxBody);

/// A complete answer with the JSON error body, announcing the close.
[[nodiscard]] std::string refusalAnswer(int status, std::string_view code,
                                        std::string_view message);

}  // namespace trelm::service
