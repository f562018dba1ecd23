// SPDX-License-Identifier: Apache-2.0
// The transport's pure pieces: the response header lines of one transfer,
// and the body with its gzip inflation and its limit. No sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "detail/http/response_body.hpp"
#include "detail/http/response_headers.hpp"
#include "testing/scripted_server.hpp"

namespace trelm::detail {
namespace {

using Event = ResponseHeaders::Event;

// Feeds each case's lines to a new ResponseHeaders and checks the event that each line yields as
// well as the block left at the end. A status line starts an empty block, so nothing carries over:
// the followed 302 announced gzip, yet the block of the 200 after it has gzip false.
TEST(ResponseHeaders, BlocksOfLines) {
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    std::vector<Event> events;
    // The values stand in the order status, hasLocation, gzip, contentLength, retryAfter. A
    // contentLength of -1 means none was usable, and a status of 0 means the status line could not
    // be read.
    HeaderBlock last;  // the block after the last line
    // Set by the blank line that ends an answer which is neither interim nor a redirect to follow.
    // The malformed Content-Length case stops before its blank line, so it stays false there
    // although the status is 200.
    bool finalSeen;
  };
  // A bare "\n" ends a block just as "\r\n" does. A Location of blanks only counts as absent,
  // which turns that 302 from a Redirect into a Final.
  const Case cases[] = {
      {"a plain 200",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"},
       {Event::NewResponse, Event::None, Event::Final},
       {200, false, false, 12},
       true},
      {"field names in any case, values trimmed",
       {"HTTP/2 201\r\n", "CONTENT-ENCODING:  gzip \r\n", "content-length:\t7\r\n", "\r\n"},
       {Event::NewResponse, Event::None, Event::None, Event::Final},
       {201, false, true, 7},
       true},
      {"an encoding other than gzip",
       {"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzipx\r\n", "\n"},
       {Event::NewResponse, Event::None, Event::Final},
       {200, false, false, -1},
       true},
      {"interim answers, then the final one",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 102 Processing\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "\r\n"},
       {Event::NewResponse, Event::None, Event::NewResponse, Event::None, Event::NewResponse,
        Event::Final},
       {200, false, false, -1},
       true},
      {"a redirect that is followed, then its target",
       {"HTTP/1.1 302 Found\r\n", "Location: /there\r\n", "Content-Encoding: gzip\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "\r\n"},
       {Event::NewResponse, Event::None, Event::None, Event::Redirect, Event::NewResponse,
        Event::Final},
       {200, false, false, -1},
       true},
      {"a 3xx without Location is the final answer",
       {"HTTP/1.1 302 Found\r\n", "Location:   \r\n", "\r\n"},
       {Event::NewResponse, Event::None, Event::Final},
       {302, false, false, -1},
       true},
      {"a malformed Content-Length counts as none",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 12x\r\n"},
       {Event::NewResponse, Event::None},
       {200, false, false, -1},
       false},
      {"a status that is not three digits",
       {"HTTP/1.1 2x0 OK\r\n", "\r\n"},
       {Event::NewResponse, Event::None},
       {0, false, false, -1},
       false},
      {"Retry-After, trimmed, in any case",
       {"HTTP/1.1 503 Service Unavailable\r\n", "retry-AFTER:  120 \r\n", "\r\n"},
       {Event::NewResponse, Event::None, Event::Final},
       {503, false, false, -1, "120"},
       true},
      {"a redirect's Retry-After is not the final answer's",
       {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: /b\r\n", "Retry-After: 5\r\n", "\r\n",
        "HTTP/1.1 503 Service Unavailable\r\n", "\r\n"},
       {Event::NewResponse, Event::None, Event::None, Event::Redirect, Event::NewResponse,
        Event::Final},
       {503, false, false, -1},
       true},
      {"a status line cut short",
       {"HTTP/1.1 20\r\n"},
       {Event::NewResponse},
       {0, false, false, -1},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeaders h;
    std::vector<Event> events;
    // One event is recorded per line, so an event of the wrong kind shows up at the index of the
    // line that caused it.
    for (auto line : c.lines) events.push_back(h.feed(line));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(h.block().status, c.last.status);
    EXPECT_EQ(h.block().hasLocation, c.last.hasLocation);
    EXPECT_EQ(h.block().gzip, c.last.gzip);
    EXPECT_EQ(h.block().contentLength, c.last.contentLength);
    EXPECT_EQ(h.block().retryAfter, c.last.retryAfter);
    EXPECT_EQ(h.finalSeen(), c.finalSeen);
  }
}

// Runs a body through start, append and finish with the limit set at, just above and just below
// what the text needs. For gzip the limit counts inflated bytes: the same stream passes under 21
// and fails under 20.
TEST(ResponseBody, LimitAndInflation) {
  using F = ResponseBody::Failure;
  const std::string text = R"({"hash":"0123456789"})";  // 21 bytes
  const std::string z = testing::Gzip(text);
  // Has to inflate to more than the 1 << 20 bytes its case allows, or that case would not reach
  // OverLimit.
  const std::string bomb = testing::GzipOfZeros(4);
  struct Case {
    const char* name;
    std::size_t limit;
    bool gzip;
    std::vector<std::string> pieces;
    // Kept apart from end because a failure can show late: a gzip stream cut in half has its piece
    // accepted, and only finish() finds that the rest is absent.
    bool accepted;  // every piece was taken
    F end;          // what finish() says
    std::string body;
  };
  const Case cases[] = {
      {"plain, exactly the limit",
       21,
       false,
       {text.substr(0, 5), text.substr(5)},
       true,
       F::None,
       text},
      {"plain, one byte over", 20, false, {text}, false, F::OverLimit, ""},
      {"plain, over in the second piece",
       20,
       false,
       {text.substr(0, 10), text.substr(10)},
       false,
       F::OverLimit,
       text.substr(0, 10)},
      {"gzip in one piece", 21, true, {z}, true, F::None, text},
      {"gzip a byte at a time", 21, true,
       [&] {
         // Single bytes force the inflater to carry its state from one append to the next, even
         // within the gzip header and trailer.
         std::vector<std::string> bytes;
         for (char ch : z) bytes.emplace_back(1, ch);
         return bytes;
       }(),
       true, F::None, text},
      {"gzip inflating past the limit", 20, true, {z}, false, F::OverLimit, ""},
      {"a gzip bomb stops at the limit", 1 << 20, true, {bomb}, false, F::OverLimit, ""},
      {"gzip cut short", 100, true, {z.substr(0, z.size() / 2)}, true, F::GzipTooShort, ""},
      {"not gzip at all", 100, true, {"\x1f\x8b garbage"}, false, F::GzipCorrupt, ""},
      {"gzip, no body at all", 100, true, {}, true, F::None, ""},
  };
  // Sharing it also shows that start() clears what the case before left behind: the empty body
  // must end in None right after the corrupt stream.
  Inflater inflater;  // one for every case, as a lane keeps one
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseBody body(c.limit);
    ASSERT_TRUE(body.start(c.gzip, -1, &inflater));
    bool accepted = true;
    for (const auto& p : c.pieces) {
      // A refused piece ends the feeding, and finish() is then asked for the cause.
      if (!body.append(p)) {
        accepted = false;
        break;
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(body.finish(), c.end);
    // Checked for failed bodies too, so output past the limit may not be kept even when the
    // inflater could produce far more.
    EXPECT_LE(body.bytes().size(), c.limit);
    if (c.end == F::None) {
      EXPECT_EQ(body.bytes(), c.body);
    }
    if (c.end == F::OverLimit) {
      EXPECT_EQ(body.describe(c.end),
                "response body exceeds the limit of " + std::to_string(c.limit) + " bytes");
    }
  }
}

// An announced Content-Length reserves memory up front, but never more than
// the body may hold, nor more than a fixed cap, whatever the peer announces.
TEST(ResponseBody, AnnouncedLengthReservesWithinTheLimit) {
  // No bytes are appended in these cases, so the capacity seen comes from start() alone.
  struct Case {
    std::size_t limit;
    std::int64_t announced;
    std::size_t atLeast;  // what is reserved for a body that may come whole
    // The check below adds half again and 64 bytes: 1000 allows a capacity of 1564. The 32 MiB of
    // the cap allows 48 MiB and 64 bytes, still under that row's limit of 64 MiB, so reserving the
    // whole limit would fail.
    std::size_t atMost;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The shifts by 40 are done in std::int64_t because a plain int cannot hold the result.
  const Case cases[] = {
      {1000, std::int64_t{1} << 40, 0, 1000},            // a terabyte announced, a kilobyte allowed
      {64 * kMiB, std::int64_t{1} << 40, 0, 32 * kMiB},  // the cap, below a larger limit
      {1000, 500, 500, 1000},                            // a body that fits is reserved whole
      {1000, -1, 0, 1000},                               // none announced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + " announced under a limit of " +
                 std::to_string(c.limit));
    ResponseBody body(c.limit);
    // A plain body needs no inflater, so null is passed for it.
    ASSERT_TRUE(body.start(false, c.announced, nullptr));
    EXPECT_GE(body.bytes().capacity(), c.atLeast);
    // std::string may round a request up a little, never by half again.
    EXPECT_LE(body.bytes().capacity(), c.atMost + c.atMost / 2 + 64);
  }
}

}  // namespace
}  // namespace trelm::detail
