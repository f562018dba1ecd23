// SPDX-License-Identifier: Apache-2.0
#pragma once

// ASCII letter case and blanks, for protocol text (HTTP field names and
// values, proxy lists, media types, hex digits): only A-Z and a-z are
// letters, whatever the locale, and bytes from 0x80 up are left alone.
// Header-only, so that the programs may use it without the library's
// internals.

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::detail::ascii {

[[nodiscard]] constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with A-Z made a-z.
[[nodiscard]] inline std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

/// Whether `a` and `b` are the same, ignoring the case of ASCII letters.
[[nodiscard]] constexpr bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

/// Whether `s` begins with `prefix`, ignoring the case of ASCII letters.
[[nodiscard]] constexpr bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalNoCase(s.substr(0, prefix.size()), prefix);
}

/// Whether `text` holds `word`, ignoring the case of ASCII letters.
[[nodiscard]] constexpr bool containsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

/// Blanks in the sense of HTTP: space and horizontal tab.
inline constexpr std::string_view kBlanks = " \t";
/// Blanks and the line ends CR and LF.
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";

/// `s` without the bytes of `set` at either end.
[[nodiscard]] constexpr std::string_view trim(std::string_view s, std::string_view set = kBlanks) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

/// `s` without the bytes of `set` at its end.
[[nodiscard]] constexpr std::string_view trimEnd(std::string_view s,
                                                 std::string_view set = kBlanks) {
  const auto last = s.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

}  // namespace trelm::detail::ascii
