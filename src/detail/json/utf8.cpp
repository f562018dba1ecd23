// SPDX-License-Identifier: Apache-2.0
#include "detail/json/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detail/ascii.hpp"
#include "detail/hex.hpp"

namespace trelm::detail {
namespace {

// Rewrites JSON text so that its string literals hold well-formed UTF-8 and paired surrogates, and
// folds member names to lower-case ASCII for matching. The repair is one forward pass with a
// single in-string flag; each step copies or replaces a unit and moves past it, so nothing is read
// twice except the look-ahead for a low surrogate.
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr char kReplacementEscape[] = "\\ufffd";

/// The code unit of a `\uXXXX` escape starting at `p` (the backslash), or -1
/// when the six bytes there are not such an escape.
long escapedUnit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hexDigitValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

bool repairJSONStrings(std::string_view in, std::string& out) {
  out.clear();
  // Only a first guess: a bad byte grows from one to three, so a body full of them can outgrow it
  // and the string reallocates.
  out.reserve(in.size() + in.size() / 2 + 16);
  const char* p = in.data();
  const char* const end = p + in.size();
  bool changed = false;
  bool inString = false;
  while (p < end) {
    const char c = *p;
    if (!inString) {
      out.push_back(c);
      ++p;
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      ++p;
      inString = false;
      continue;
    }
    if (c == '\\') {
      const long unit = escapedUnit(p, end);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A match at p proves six bytes are there, so p + 6 is at most `end`.
        const long next = escapedUnit(p + 6, end);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(p, 12);
          p += 12;
        } else {
          out.append(kReplacementEscape, 6);
          p += 6;
          changed = true;
        }
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append(kReplacementEscape, 6);
        p += 6;
        changed = true;
        continue;
      }
      // Any other escape: the backslash and the byte after it go through
      // as they are, so a bad escape stays bad.
      out.push_back(c);
      ++p;
      if (p < end) {
        out.push_back(*p);
        ++p;
      }
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t len = utf8SequenceLength(u, static_cast<std::size_t>(end - p));
    if (len == 0) {
      out.append(kReplacement, 3);
      ++p;
      changed = true;
      continue;
    }
    out.append(p, len);
    p += len;
  }
  return changed;
}

std::size_t foldMemberName(std::string_view name, char* buf, std::size_t cap) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size();) {
    // Checked before each write, so a name that folds to exactly `cap` bytes still fits. No
    // terminator is written, and an empty name also gives 0.
    if (n == cap) return 0;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80U) {
      buf[n++] = ascii::toLower(static_cast<char>(c));
      ++i;
    } else if (c == 0xC5U && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0xBFU) {
      buf[n++] = 's';
      i += 2;
    } else if (c == 0xE2U && i + 2 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0x84U &&
               static_cast<unsigned char>(name[i + 2]) == 0xAAU) {
      buf[n++] = 'k';
      i += 3;
    } else {
      return 0;
    }
  }
  return n;
}

}  // namespace trelm::detail
