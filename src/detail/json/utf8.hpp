// SPDX-License-Identifier: Apache-2.0
#pragma once

// UTF-8 helpers: the length of a well-formed sequence (the writer's escaper
// and the decoder's repair), repair of string literals before the text
// reaches the parser, and the case folding of member names.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::detail {

/// Copies the JSON text `in` into `out`, replacing inside string literals
/// (member names included) each byte that does not begin a well-formed UTF-8
/// sequence by U+FFFD (one replacement per byte, so E2 82 41 becomes two
/// U+FFFD and "A"), and each escaped lone surrogate (\uD800 to \uDFFF not part
/// of a high-low pair) by the escape \ufffd.
///
/// Nothing else changes: bytes outside strings, the character after a
/// backslash and broken escapes are copied as they are, so a text that is
/// malformed for any other reason stays malformed. Returns whether anything
/// was replaced. With `at`, the offset in `out` of each replacement is
/// appended to it, in ascending order.
bool repairJSONStrings(std::string_view in, std::string& out,
                       std::vector<std::size_t>* at = nullptr);

/// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at
/// `p` (at most `n` bytes available, at least 1), or 0 when the byte at `p`
/// does not begin one: a stray continuation byte, a sequence cut short or
/// broken, an overlong form, a surrogate, a code point above U+10FFFF, C0,
/// C1, F5 to FF.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) noexcept {
  auto cont = [](unsigned char b) { return (b & 0xC0U) == 0x80U; };
  const unsigned char c = p[0];
  if (c < 0x80U) return 1;
  if (c >= 0xC2U && c <= 0xDFU) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0U && c <= 0xEFU) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0U ? 0xA0U : 0x80U;  // no overlong forms
    const unsigned char hi = c == 0xEDU ? 0x9FU : 0xBFU;  // no surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0U && c <= 0xF4U) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0U ? 0x90U : 0x80U;  // no overlong forms
    const unsigned char hi = c == 0xF4U ? 0x8FU : 0xBFU;  // nothing above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

/// Folds a member name for the comparison that ignores letter case, into
/// `buf` (room for `cap` bytes). Only names that fold to ASCII can equal a
/// key, since every key is ASCII: ASCII letters fold to lower case, U+017F
/// LATIN SMALL LETTER LONG S to 's' and U+212A KELVIN SIGN to 'k' (their
/// simple case foldings); any other non-ASCII character means that no key
/// can match. Returns the folded length, or 0 when the name cannot match a
/// key or does not fit.
std::size_t foldMemberName(std::string_view name, char* buf, std::size_t cap);

}  // namespace trelm::detail
