// SPDX-License-Identifier: Apache-2.0
#pragma once

// Outside text made safe to show to people: control characters and invalid
// UTF-8 escaped, widths counted as a terminal draws them, and credentials
// taken out of URLs. Output for machines (--json, result lines) never goes
// through here.

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::cli {

/// `text` with every control character (C0, DEL, C1, the line and paragraph
/// separators and the bidirectional controls) written as an escape (\n, \r,
/// \t, \xHH, \u{HHHH}), every byte of invalid UTF-8 as \xHH and a backslash
/// as \\, so that nothing shown can move the cursor, change the terminal or
/// pass for other text.
[[nodiscard]] std::string ShowText(std::string_view text);

/// The columns a terminal takes to draw well-formed UTF-8 `text` without
/// control characters (as `ShowText` gives): wide East Asian characters and
/// emoji count 2, combining marks 0, everything else 1.
[[nodiscard]] std::size_t DisplayWidth(std::string_view text);

/// Whether `text` is well-formed UTF-8; else the offset of the first byte
/// that is not, in `bad`.
[[nodiscard]] bool IsUTF8(std::string_view text, std::size_t* bad = nullptr);

/// `text` with the user information ("user:password@") taken out of every
/// URL in it.
[[nodiscard]] std::string RedactURLs(std::string_view text);

/// `url` without trailing slashes after its host ("http://h:1/" becomes
/// "http://h:1"; "http://h/base//" becomes "http://h/base").
[[nodiscard]] std::string StripTrailingSlashes(std::string_view url);

}  // namespace trelm::cli
