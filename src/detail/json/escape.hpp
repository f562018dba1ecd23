// SPDX-License-Identifier: Apache-2.0
#pragma once

// String escaping for the JSON writer. The contract, stated once:
//
// - Bytes below 0x80 are written as they are, except `"` and `\` (as \" and
//   \\), the control bytes (\b \t \n \f \r, else \u00xx with lowercase hex
//   digits) and the HTML-sensitive `<`, `>` and `&` (\u003c \u003e \u0026).
// - A well-formed UTF-8 sequence of two to four bytes is written unchanged,
//   except U+2028 and U+2029, written as \u2028 and \u2029.
// - Every byte that does not begin a well-formed sequence (a stray
//   continuation byte, a sequence cut short, an overlong form, a surrogate,
//   a code point above U+10FFFF, C0, C1, F5 to FF) is written as \ufffd,
//   one escape per byte, and the examination goes on with the next byte.
//
// Header-only so that the writer's copy loop inlines it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detail/hex.hpp"
#include "detail/json/simd.hpp"
#include "detail/json/utf8.hpp"

namespace trelm::detail::escape {

// Byte classes. Everything not `kPlain` leaves the fast copy loop: ASCII
// bytes that need an escape, and bytes from 0x80 up, which start (or break)
// a multi-byte UTF-8 sequence.
enum ByteClass : std::uint8_t { kPlain = 0, kEscape = 1, kHigh = 2 };

constexpr std::array<std::uint8_t, 256> makeClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = kPlain;
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') k = kEscape;
    if (c >= 0x80) k = kHigh;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kClass = makeClassTable();

// The escape written for each ASCII byte of class kEscape.
struct Escape {
  char text[6];
  std::uint8_t len;
};

constexpr std::array<Escape, 128> makeEscapeTable() {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape e{{'\\', 'u', '0', '0', kHexDigits[(c >> 4) & 0xf], kHexDigits[c & 0xf]}, 6};
    auto shortForm = [&](char x) {
      e.text[1] = x;
      e.len = 2;
    };
    switch (c) {
      case '"':
        shortForm('"');
        break;
      case '\\':
        shortForm('\\');
        break;
      case '\b':
        shortForm('b');
        break;
      case '\t':
        shortForm('t');
        break;
      case '\n':
        shortForm('n');
        break;
      case '\f':
        shortForm('f');
        break;
      case '\r':
        shortForm('r');
        break;
      default:
        break;
    }
    t[static_cast<std::size_t>(c)] = e;
  }
  return t;
}
inline constexpr std::array<Escape, 128> kEscapes = makeEscapeTable();

// Index of the first byte in [p, p+16) that is not plain, or 16. Needs 16
// readable bytes.
inline unsigned firstSpecial16(const unsigned char* p) noexcept {
#if defined(TRELM_SSE2)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare catches control bytes and every byte from 0x80 at once.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
  return bits == 0 ? 16U : static_cast<unsigned>(__builtin_ctz(bits));
#else
  for (unsigned i = 0; i < 16; ++i) {
    if (kClass[p[i]] != kPlain) return i;
  }
  return 16;
#endif
}

/// Room that escaping `n` input bytes needs at the output: at most 6 bytes
/// for each, plus 16 for the block copy.
constexpr std::size_t roomFor(std::size_t n) { return 6 * n + 24; }

/// Writes the escaped bytes of [p, chunkEnd) at `o`, which has roomFor(chunkEnd
/// - p) writable bytes, and returns the end of the output; `p` is advanced to
/// where the chunk's last sequence ends, which may lie past `chunkEnd` but
/// never past `end`, the end of the whole string.
inline char* escapeChunk(char* o, const unsigned char*& p, const unsigned char* chunkEnd,
                         const unsigned char* end) noexcept {
  while (p < chunkEnd) {
    if (chunkEnd - p >= 16) {
      // Copy 16 bytes ahead of the test and keep the plain ones: scanning
      // and copying in one pass, with no call for short runs.
      std::memcpy(o, p, 16);
      const unsigned i = firstSpecial16(p);
      p += i;
      o += i;
      if (i == 16) continue;
    } else if (kClass[*p] == kPlain) {
      *o++ = static_cast<char>(*p++);
      continue;
    }
    // `p` is at a byte that is not plain.
    const unsigned char c = *p;
    if (c < 0x80) {
      const Escape& e = kEscapes[c];
      std::memcpy(o, e.text, 6);  // every entry holds 6 bytes; only `len` count
      o += e.len;
      ++p;
      continue;
    }
    const std::size_t n = utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (n == 3 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8 && c == 0xE2) {
      std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      p += 3;
    } else if (n != 0) {
      // A well-formed sequence, unchanged.
      o[0] = static_cast<char>(p[0]);
      o[1] = static_cast<char>(p[1]);
      if (n > 2) o[2] = static_cast<char>(p[2]);
      if (n > 3) o[3] = static_cast<char>(p[3]);
      o += n;
      p += n;
    } else {
      std::memcpy(o, "\\ufffd", 6);
      o += 6;
      ++p;
    }
  }
  return o;
}

}  // namespace trelm::detail::escape
