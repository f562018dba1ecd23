// SPDX-License-Identifier: Apache-2.0
// The service's request framing: where a request ends, and which heads are
// refused before httplib reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "service/request_framing.hpp"

namespace trelm::service {
namespace {

constexpr std::size_t kMaxBody = 1 << 20;

const std::string kPost = "POST /v1/assert HTTP/1.1\r\nHost: x\r\n";

TEST(RequestFraming, StrictHeads) {
  struct Case {
    const char* name;
    std::string head;
    int status;  // 0: framed
    std::size_t body = 0;
  };
  const Case cases[] = {
      {"no body", "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"a body", kPost + "Content-Length: 5\r\n\r\n", 0, 5},
      {"names in any case, blanks around the value", kPost + "content-LENGTH: \t5 \r\n\r\n", 0, 5},
      {"a colon in a value", kPost + "X-A: b:c\r\nContent-Length: 2\r\n\r\n", 0, 2},
      {"bytes above 0x7f in a value", kPost + "X-A: caf\xc3\xa9\r\n\r\n", 0},
      {"a space before the colon", kPost + "Content-Length : 5\r\n\r\n", 400},
      {"a tab before the colon", kPost + "Content-Length\t: 5\r\n\r\n", 400},
      {"a space before Transfer-Encoding's colon", kPost + "Transfer-Encoding : chunked\r\n\r\n",
       400},
      {"a folded line", kPost + "X-A: b\r\n Content-Length: 5\r\n\r\n", 400},
      {"a folded line with a tab", kPost + "X-A: b\r\n\tc\r\n\r\n", 400},
      {"a NUL in a value", kPost + std::string("X-A: b\0c\r\n\r\n", 11), 400},
      {"a NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400},
      {"a bare CR", kPost + "X-A: b\rContent-Length: 5\r\n\r\n", 400},
      {"a bare LF", kPost + "X-A: b\nContent-Length: 5\r\n\r\n", 400},
      {"a line ending in LF alone", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"another control byte", kPost + "X-A: b\x01\r\n\r\n", 400},
      {"DEL", kPost + "X-A: b\x7f\r\n\r\n", 400},
      {"a line without a colon", kPost + "Content-Length 5\r\n\r\n", 400},
      {"an empty field name", kPost + ": 5\r\n\r\n", 400},
      {"the same Content-Length twice", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
       400},
      {"differing Content-Lengths", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"a list of lengths", kPost + "Content-Length: 5, 5\r\n\r\n", 400},
      {"a signed length", kPost + "Content-Length: +5\r\n\r\n", 400},
      {"Transfer-Encoding", kPost + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"transfer-encoding in lower case", kPost + "transfer-encoding: chunked\r\n\r\n", 411},
      {"TRANSFER-ENCODING in upper case", kPost + "TRANSFER-ENCODING: chunked\r\n\r\n", 411},
      {"Transfer-Encoding beside a length",
       kPost + "Content-Length: 5\r\nTransfer-Encoding: identity\r\n\r\n", 411},
      {"a body over the limit", kPost + "Content-Length: 2000000\r\n\r\n", 413},
      {"a TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"a leading blank line", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"a leading space", " GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string in = k.head + std::string(k.body, 'b');
    const Framing f = frameRequest(in, kMaxBody);
    if (k.status == 0) {
      ASSERT_EQ(f.Result, Framing::State::Complete) << f.Message;
      EXPECT_EQ(f.Length, in.size());
    } else {
      ASSERT_EQ(f.Result, Framing::State::Refused);
      EXPECT_EQ(f.Status, k.status) << f.Message;
      EXPECT_FALSE(f.Message.empty());
    }

    // Byte by byte, the same verdict, at the first byte that shows it or
    // later, never before the bytes are here.
    RequestFramer framer;
    Framing last;
    std::size_t at = 0;
    for (; at < in.size(); ++at) {
      last = framer.Frame(std::string_view(in).substr(0, at + 1), kMaxBody);
      if (last.Result != Framing::State::Incomplete) break;
    }
    EXPECT_EQ(last.Result, f.Result);
    EXPECT_EQ(last.Status, f.Status);
    if (k.status == 0) {
      EXPECT_EQ(at + 1, in.size());
    }
  }
}

TEST(RequestFraming, ATlsHandshakeIsRefusedAtItsFirstByte) {
  RequestFramer framer;
  const Framing f = framer.Frame("\x16", kMaxBody);
  EXPECT_EQ(f.Result, Framing::State::Refused);
  EXPECT_EQ(f.Status, 400);
}

TEST(RequestFraming, IncompleteUntilTheLastByteAndPipelinedBytesAreNotTheRequests) {
  const std::string get = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = kPost + "Content-Length: 3\r\n\r\nabc";
  for (const std::string& request : {get, post}) {
    for (std::size_t n = 0; n < request.size(); ++n) {
      EXPECT_EQ(frameRequest(request.substr(0, n), kMaxBody).Result, Framing::State::Incomplete)
          << n;
    }
    const Framing f = frameRequest(request + get, kMaxBody);
    EXPECT_EQ(f.Result, Framing::State::Complete);
    EXPECT_EQ(f.Length, request.size());
  }
  // A CR at the end waits for the byte after it.
  RequestFramer framer;
  EXPECT_EQ(framer.Frame("GET / HTTP/1.1\r", kMaxBody).Result, Framing::State::Incomplete);
  EXPECT_EQ(framer.Frame("GET / HTTP/1.1\r\n\r", kMaxBody).Result, Framing::State::Incomplete);
  EXPECT_EQ(framer.Frame("GET / HTTP/1.1\r\n\r\n", kMaxBody).Result, Framing::State::Complete);
  // Reset, the framer reads a new request from its start.
  framer.Reset();
  EXPECT_EQ(framer.Frame("\x16", kMaxBody).Result, Framing::State::Refused);
}

TEST(RequestFraming, ExpectContinueAndTheHeadLimit) {
  const Framing f =
      frameRequest(kPost + "Expect: 100-continue\r\nContent-Length: 9\r\n\r\n", kMaxBody);
  EXPECT_EQ(f.Result, Framing::State::Incomplete);
  EXPECT_TRUE(f.ExpectsContinue);

  // A head of exactly the limit is read; one byte more is refused, also
  // when it arrives in pieces.
  const std::string line = "X-Big: ";
  const std::size_t fill = kMaxHeadBytes - kPost.size() - line.size() - 2;
  const std::string atLimit = kPost + line + std::string(fill, 'a') + "\r\n\r\n";
  ASSERT_EQ(atLimit.size(), kMaxHeadBytes + 2);
  EXPECT_EQ(frameRequest(atLimit, kMaxBody).Result, Framing::State::Complete);
  const std::string over = kPost + line + std::string(fill + 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(frameRequest(over, kMaxBody).Status, 431);
  RequestFramer framer;
  Framing last;
  for (std::size_t n = 1000; n < over.size() + 1000; n += 1000) {
    last = framer.Frame(std::string_view(over).substr(0, std::min(n, over.size())), kMaxBody);
    if (last.Result != Framing::State::Incomplete) break;
  }
  EXPECT_EQ(last.Status, 431);
}

}  // namespace
}  // namespace trelm::service
