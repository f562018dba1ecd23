// SPDX-License-Identifier: Apache-2.0
#include "text.hpp"

#include <cstdint>
#include <cstdio>

namespace trelm::cli {
namespace {

// Strict UTF-8 decoding drives the escaping, the width count and the validity check, while the two
// URL functions at the end search plain bytes and do not decode. The three decoding loops walk the
// text by offset and differ in what they do with a length of 0: write the byte as hex, count one
// column, or stop and report the offset. Each turn that goes on moves at least one byte forward,
// so malformed input cannot stall a loop. The width count does not escape anything, so text from
// outside goes through the escaping first and is measured afterwards.
bool isContinuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

// The well-formed UTF-8 sequence at `p` (`n` bytes left): its length and
// code point, or length 0.
std::size_t decode(const unsigned char* p, std::size_t n, char32_t& cp) {
  // Reads the first byte before looking at `n`, so callers must have at least one byte left. `cp`
  // is written only on success.
  const unsigned char c = p[0];
  if (c < 0x80U) {
    cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only spell code points below 0x80, which already
  // have a one-byte form.
  if (c >= 0xC2U && c <= 0xDFU) {
    if (n < 2 || !isContinuation(p[1])) return 0;
    cp = (char32_t{c} & 0x1FU) << 6 | (char32_t{p[1]} & 0x3FU);
    return 2;
  }
  if (c >= 0xE0U && c <= 0xEFU) {
    // The length test comes first in the chain so that a sequence cut off at the end of the text
    // is refused before `p[1]` or `p[2]` is read.
    if (n < 3 || !isContinuation(p[1]) || !isContinuation(p[2])) return 0;
    if (c == 0xE0U && p[1] < 0xA0U) return 0;  // overlong
    if (c == 0xEDU && p[1] > 0x9FU) return 0;  // UTF-16 surrogate
    // The lead byte gives the top 4 bits and each continuation byte 6 more: E2 82 AC becomes
    // 0x2000 | 0x80 | 0x2C, which is U+20AC.
    cp = (char32_t{c} & 0x0FU) << 12 | (char32_t{p[1]} & 0x3FU) << 6 | (char32_t{p[2]} & 0x3FU);
    return 3;
  }
  if (c >= 0xF0U && c <= 0xF4U) {
    if (n < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
    if (c == 0xF0U && p[1] < 0x90U) return 0;  // overlong
    if (c == 0xF4U && p[1] > 0x8FU) return 0;  // above U+10FFFF
    cp = (char32_t{c} & 0x07U) << 18 | (char32_t{p[1]} & 0x3FU) << 12 |
         (char32_t{p[2]} & 0x3FU) << 6 | (char32_t{p[3]} & 0x3FU);
    return 4;
  }
  // Left over here are stray continuation bytes (0x80 to 0xBF), 0xC0, 0xC1, and 0xF5 and up, none
  // of which can start a sequence.
  return 0;
}

// The bidirectional controls: the Arabic letter mark, the left-to-right
// and right-to-left marks, the embeddings and overrides with their pop, and
// the isolates with theirs. Any of them reorders what follows on the line.
bool isBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool isControl(char32_t cp) {
  // Newline, carriage return and tab count as controls too; `ShowText` must test for them first to
  // give them their short escapes.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         isBidiControl(cp);
}

// Both ends are included, so a single code point has `first` equal to `last`.
struct Range {
  char32_t first;
  char32_t last;
};

// A linear scan, so the tables need not be sorted for the result to be right.
bool within(char32_t cp, const Range* ranges, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (cp >= ranges[i].first && cp <= ranges[i].last) return true;
  }
  return false;
}

// Combining marks and zero-width characters: the main blocks.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200D}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters and the emoji blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x2753, 0x2755},   {0x2795, 0x2797},
    {0x2B1B, 0x2B1C},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// \xHH for a byte, \u{HHHH} for a code point.
void appendHex(std::string& out, bool byte, unsigned value) {
  // The longest code point, U+10FFFF, takes 10 characters plus the terminator, so nothing is cut
  // off.
  char buf[16];
  if (byte) {
    std::snprintf(buf, sizeof buf, "\\x%02x", value);
  } else {
    std::snprintf(buf, sizeof buf, "\\u{%04x}", value);
  }
  out += buf;
}

}  // namespace

std::string ShowText(std::string_view text) {
  std::string out;
  // Only a starting size: escapes make the result longer than the input, and the string then
  // grows.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t at = 0; at < n;) {
    char32_t cp = 0;
    const std::size_t len = decode(p + at, n - at, cp);
    if (len == 0) {
      appendHex(out, true, p[at]);
      // Only one byte is skipped, so decoding restarts at the next one: E2 82 41 comes out as
      // \xe2\x82A, and the valid A is not swallowed.
      ++at;
      continue;
    }
    // Doubling the backslash keeps a typed backslash followed by n apart from the escape for a
    // real newline.
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80 && isControl(cp)) {
      // Below 0x80 the byte and the code point are the same, so ESC shows as \x1b.
      appendHex(out, true, static_cast<unsigned>(cp));
    } else if (isControl(cp)) {
      appendHex(out, false, static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(at, len));
    }
    at += len;
  }
  return out;
}

// Adds up code points one by one: an e followed by U+0301 gives 1 + 0 columns. The two tables do
// not overlap, so the order of the lookups does not change the sum.
std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode(p + at, text.size() - at, cp);
    if (len == 0) {
      len = 1;
      width += 1;
    } else if (within(cp, kZeroWidth, std::size(kZeroWidth))) {
      // adds nothing
    } else if (within(cp, kWide, std::size(kWide))) {
      width += 2;
    } else {
      width += 1;
    }
    at += len;
  }
  return width;
}

bool IsUTF8(std::string_view text, std::size_t* bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode(p + at, text.size() - at, cp);
    if (len == 0) {
      // The offset is where the broken sequence starts, not the byte inside it that failed: for 61
      // E2 28 it is 1. On success `bad` is not touched.
      if (bad != nullptr) *bad = at;
      return false;
    }
    at += len;
  }
  return true;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const auto scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const std::size_t authority = scheme + 3;
    out.append(text.substr(at, authority - at));
    // The authority ends at the path, query, fragment or white space.
    std::size_t end = authority;
    while (end < text.size() && text.find_first_of("/?# \t\n\"'", end) != end) ++end;
    const auto host = text.substr(authority, end - authority);
    // The last @ counts, so a password that itself holds one goes completely: "u:p@q@host" leaves
    // "host".
    const auto atSign = host.rfind('@');
    out.append(atSign == std::string_view::npos ? host : host.substr(atSign + 1));
    // The delimiter that ended the authority is not skipped; it is copied with the next piece or
    // with the tail.
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

std::string StripTrailingSlashes(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t keep = scheme == std::string_view::npos ? 0 : scheme + 3;
  while (url.size() > keep && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace trelm::cli
