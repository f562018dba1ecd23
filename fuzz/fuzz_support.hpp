// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared pieces of the fuzz targets: a property check that aborts (libFuzzer
// records the input; the replayer fails), and a reader that turns the fuzz
// input into numbers, strings and choices.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// The condition is evaluated once, and the message arguments only on failure, so passing checks do
// not pay for shown(). The do/while wrapper makes the macro a single statement, usable after an if
// without braces. A comma in the condition that is not inside parentheses, for instance in a
// braced initializer, would split it into two macro arguments.
#define TRELM_FUZZ_CHECK(cond, ...)                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fputc('\n', stderr);                                                     \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

namespace trelm::fuzz {

/// Printable form of a byte string for failure reports.
inline std::string shown(std::string_view s) {
  // Quotes and backslashes are shown in hex too, so a backslash in the report always starts a byte
  // escape: a newline appears as \x0a and a quote as \x22.
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed; without this conversion the byte 0xc3 could be negative and print
    // as ffffffc3.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Holds the four characters of an escape such as \xc3 and the terminating NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

/// Consumes the fuzz input from the front; once it is used up every read
/// returns zeros, so generation always terminates.
class ByteReader {
 public:
  // Keeps pointers into the caller's buffer without copying, so the buffer must outlive the
  // reader.
  ByteReader(const std::uint8_t* data, std::size_t size) : p(data), end(data + size) {}

  [[nodiscard]] bool empty() const { return p == end; }
  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // The only single-byte read, and it does not move past the end; the other generators inherit
  // their zeros on exhausted input from here.
  std::uint8_t byte() { return p == end ? std::uint8_t{0} : *p++; }

  template <class T>
  T bits() {
    static_assert(sizeof(T) <= 8);
    std::uint64_t v = 0;
    // The first byte read becomes the most significant. If only the byte 01 is left, a 32-bit read
    // gives 0x01000000, with zeros standing in for the missing bytes.
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | byte();
    // bit_cast needs source and target of equal size, so the accumulator is first narrowed to the
    // width of T. A type of 3, 5, 6 or 7 bytes passes the assertion above but does not compile in
    // the last branch.
    if constexpr (sizeof(T) == 8) {
      return std::bit_cast<T>(v);
    } else if constexpr (sizeof(T) == 4) {
      return std::bit_cast<T>(static_cast<std::uint32_t>(v));
    } else if constexpr (sizeof(T) == 2) {
      return std::bit_cast<T>(static_cast<std::uint16_t>(v));
    } else {
      return std::bit_cast<T>(static_cast<std::uint8_t>(v));
    }
  }

  /// A number below `n` (n > 0).
  std::size_t below(std::size_t n) { return byte() % n; }

  bool flag() { return (byte() & 1) != 0; }

  /// Up to `maxLen` raw bytes, the length taken from the input.
  std::string rawString(std::size_t maxLen) {
    // Elements of a braced list are evaluated in order, so the length byte is consumed before
    // remaining() is asked. This keeps the length within the bytes that are really left.
    std::size_t len = std::min<std::size_t>({byte() % (maxLen + 1), remaining()});
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    return s;
  }

  /// A string built from pieces that reach the interesting corners of the
  /// escaping rules: ASCII that is escaped, well-formed sequences of every
  /// length, U+2028/U+2029, and each kind of malformed sequence.
  std::string pieceString(std::size_t maxPieces) {
    // Neighbouring pieces can join into something new: a lone "\xc2" followed by "\x80" forms a
    // well-formed sequence. The NUL entry needs its explicit length, since a view made from the
    // bare literal would stop at the NUL and be empty.
    static constexpr std::string_view pieces[] = {"a",
                                                  "Z",
                                                  "0",
                                                  " ",
                                                  "/",
                                                  "'",
                                                  "\"",
                                                  "\\",
                                                  "<",
                                                  ">",
                                                  "&",
                                                  "\x7f",
                                                  std::string_view("\x00", 1),
                                                  "\x01",
                                                  "\x08",
                                                  "\t",
                                                  "\n",
                                                  "\x0b",
                                                  "\x0c",
                                                  "\r",
                                                  "\x1b",
                                                  "\x1f",
                                                  "\xc3\xa9",
                                                  "\xdf\xbf",
                                                  "\xe2\x82\xac",
                                                  "\xe2\x80\xa8",
                                                  "\xe2\x80\xa9",
                                                  "\xe2\x80\xa7",
                                                  "\xe2\x80\xaa",
                                                  "\xef\xbf\xbd",
                                                  "\xef\xbf\xbf",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xf4\x8f\xbf\xbf",
                                                  "\x80",
                                                  "\xbf",
                                                  "\xc0\x80",
                                                  "\xc1\xbf",
                                                  "\xc2",
                                                  "\xe2\x82",
                                                  "\xe2\x82\x41",
                                                  "\xed\xa0\x80",
                                                  "\xed\x9f\xbf",
                                                  "\xe0\x80\x80",
                                                  "\xe0\xa0\x80",
                                                  "\xf0\x80\x80\x80",
                                                  "\xf0\x90\x80\x80",
                                                  "\xf4\x90\x80\x80",
                                                  "\xf5\x80\x80\x80",
                                                  "\xff",
                                                  "\xfe",
                                                  "\xf8\x88\x80\x80\x80"};
    constexpr std::size_t count = sizeof(pieces) / sizeof(pieces[0]);
    std::size_t n = byte() % (maxPieces + 1);
    std::string s;
    for (std::size_t i = 0; i < n && !empty(); ++i) {
      std::uint8_t b = byte();
      // 192 of the 256 byte values choose from the table, so a table longer than that would have
      // unreachable entries. The other values spend one more byte to append it raw.
      if (b < 0xc0) {
        s += pieces[b % count];
      } else {
        s += static_cast<char>(byte());  // any single byte
      }
    }
    return s;
  }

  // The limit counts bytes in one form and pieces in the other. As the longest piece has five
  // bytes, string(24) can return up to 120 bytes.
  std::string string(std::size_t maxLen) {
    return flag() ? pieceString(maxLen) : rawString(maxLen);
  }

 private:
  // Never greater than end: byte() stops there and rawString() advances by no more than
  // remaining().
  const std::uint8_t* p;
  const std::uint8_t* end;
};

}  // namespace trelm::fuzz
