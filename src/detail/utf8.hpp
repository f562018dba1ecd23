#pragma once

// Repair of string literals in a JSON text before it reaches the parser.

#include <cstddef>
#include <string>
#include <string_view>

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
/// was replaced.
bool repairJSONStrings(std::string_view in, std::string& out);

/// The length of the well-formed UTF-8 sequence that starts at `p` (at most
/// `n` bytes available), or 0 when the byte at `p` does not begin one.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n);

}  // namespace trelm::detail
