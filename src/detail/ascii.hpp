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
    if (a[i] != b[i] && toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

/// Whether `s` begins with `prefix`, ignoring the case of ASCII letters.
[[nodiscard]] constexpr bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (s[i] != prefix[i] && toLower(s[i]) != toLower(prefix[i])) return false;
  }
  return true;
}

/// Whether `text` holds `word`, ignoring the case of ASCII letters.
[[nodiscard]] constexpr bool containsNoCase(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (startsWithNoCase(text.substr(i), word)) return true;
  }
  return false;
}

/// Blanks in the sense of HTTP: space and horizontal tab.
[[nodiscard]] constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
/// Blanks and the line ends CR and LF.
[[nodiscard]] constexpr bool isBlankOrLineEnd(char c) {
  return isBlank(c) || c == '\r' || c == '\n';
}

/// `s` without the bytes at its end for which `drop` holds.
template <class Predicate>
[[nodiscard]] constexpr std::string_view trimEnd(std::string_view s, Predicate drop) {
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

/// `s` without the bytes at either end for which `drop` holds (by default
/// blanks).
template <class Predicate = bool (*)(char)>
[[nodiscard]] constexpr std::string_view trim(std::string_view s, Predicate drop = isBlank) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  return trimEnd(s, drop);
}

}  // namespace trelm::detail::ascii
