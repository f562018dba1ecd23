// SPDX-License-Identifier: Apache-2.0
#include "line_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "text.hpp"

namespace trelm::cli {
namespace {

// Refuses an input line that could be read as something other than what was typed: bad UTF-8, a
// repeated member name, or a key outside the fixed lists. LineProblem checks the encoding first,
// then a Walk makes one pass over the text with the cursor `at`, which its methods share and move
// forward. Values and objects call each other for nesting, and a false result unwinds the whole
// walk. A refused key leaves its reason in `problem`; malformed text leaves it empty.
constexpr std::array<std::string_view, 12> kAssertionKeys = {
    "subject",     "predicate",    "object",      "confidence", "signatures", "parent_hash",
    "source_hash", "source_class", "visual_hash", "epoch",      "lifecycle",  "vector"};
constexpr std::array<std::string_view, 2> kObjectKeys = {"type", "value"};

// Picks the key list an object's members are checked against: Top the assertion keys, Object the
// two keys of the "object" member, Other no list, though repeated names are refused there too.
enum class Where { Top, Object, Other };

// A walk over JSON text that reads member names and skips everything else.
// It stops at the first problem; text that is not JSON at all ends the walk
// quietly, since the decoder names that fault better.
class Walk {
 public:
  explicit Walk(std::string_view t) : text(t) {}

  std::string run() {
    space();
    if (at >= text.size() || text[at] != '{') return "not a JSON object";
    // The result is ignored on purpose: false means either a refused key or malformed text, and
    // only the first has set `problem`, so that string alone tells them apart.
    value(Where::Top, 0);
    return problem;
  }

 private:
  void space() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
  }

  // Text that is not JSON: the walk ends, and the decoder names the fault.
  static bool fail() { return false; }

  static void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(char32_t& cp) {
    if (at + 4 > text.size()) return fail();
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + 4, v, 16);
    // from_chars stops at the first character that is not a hex digit, so "12G4" ends two
    // characters in and is refused. `at` moves only after all four digits are read.
    if (ec != std::errc() || p != text.data() + at + 4) return fail();
    at += 4;
    cp = v;
    return true;
  }

  // A string at `at` (its opening quote), decoded into `out`.
  bool string(std::string& out) {
    ++at;
    while (at < text.size()) {
      const char c = text[at++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) return fail();
      const char e = text[at++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(at, 2) == "\\u") {
            at += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          out += e;
      }
    }
    return fail();
  }

  bool value(Where where, int depth) {
    // Nesting recurses through value and object, so this bounds the stack. The top object has
    // depth 0; a value at depth 512 is still walked, one at 513 ends the walk.
    if (depth > 512) return fail();
    space();
    if (at >= text.size()) return fail();
    const char c = text[at];
    if (c == '{') return object(where, depth);
    if (c == '[') {
      ++at;
      space();
      if (at < text.size() && text[at] == ']') {
        ++at;
        return true;
      }
      for (;;) {
        if (!value(Where::Other, depth + 1)) return false;
        space();
        if (at >= text.size()) return fail();
        if (text[at] == ']') {
          ++at;
          return true;
        }
        if (text[at++] != ',') return fail();
      }
    }
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    // A number, true, false or null: up to the next delimiter.
    while (at < text.size() &&
           std::string_view(",]} \t\r\n").find(text[at]) == std::string_view::npos) {
      ++at;
    }
    // The spelling of the token is not checked: `nul` passes here and is left to the decoder.
    return true;
  }

  bool object(Where where, int depth) {
    ++at;
    std::set<std::string> seen;
    space();
    if (at < text.size() && text[at] == '}') {
      ++at;
      return true;
    }
    for (;;) {
      space();
      if (at >= text.size() || text[at] != '"') return fail();
      std::string key;
      if (!string(key)) return false;
      if (!seen.insert(key).second) {
        problem = "the key \"" + ShowText(key) + "\" is given twice";
        return false;
      }
      if (where != Where::Other) {
        const auto* keys = where == Where::Top ? kAssertionKeys.data() : kObjectKeys.data();
        const std::size_t n = where == Where::Top ? kAssertionKeys.size() : kObjectKeys.size();
        if (std::find(keys, keys + n, key) == keys + n) {
          problem = std::string("unknown key \"") + ShowText(key) + "\"" +
                    (where == Where::Object ? " in \"object\"" : "");
          return false;
        }
      }
      space();
      if (at >= text.size() || text[at++] != ':') return fail();
      // Only the top-level "object" member gets the two-key list. In {"object":{"value":{"x":1}}}
      // the inner x is accepted, because everything below "value" is walked as Other.
      const Where inner = where == Where::Top && key == "object" ? Where::Object : Where::Other;
      if (!value(inner, depth + 1)) return false;
      space();
      if (at >= text.size()) return fail();
      if (text[at] == '}') {
        ++at;
        return true;
      }
      if (text[at++] != ',') return fail();
    }
  }

  std::string_view text;
  std::size_t at = 0;
  std::string problem;
};

}  // namespace

std::string LineProblem(std::string_view line) {
  // The walk copies bytes above 0x7F into names without looking at them, so the encoding has to be
  // settled before it starts.
  if (std::size_t bad = 0; !IsUTF8(line, &bad)) {
    return "not well-formed UTF-8 (byte " + std::to_string(bad + 1) + ")";
  }
  return Walk(line).run();
}

}  // namespace trelm::cli
