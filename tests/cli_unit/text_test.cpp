// SPDX-License-Identifier: Apache-2.0
// What the program shows of outside text: escapes, widths, URLs.

#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace trelm::cli {
namespace {

TEST(ShowText, EscapesEveryControlCharacterAndInvalidUTF8) {
  const struct {
    std::string in;
    std::string shown;
  } cases[] = {
      {"plain text, caf\xc3\xa9 \xe5\xa4\xa7", "plain text, caf\xc3\xa9 \xe5\xa4\xa7"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x07\r\n\t\x7f", "\\x1b[2J\\x07\\r\\n\\t\\x7f"},
      {"\xc2\x85\xc2\x9b", "\\u{0085}\\u{009b}"},  // C1 controls
      {"\xe2\x80\xae"
       "evil\xe2\x80\xa8",
       "\\u{202e}evil\\u{2028}"},  // bidi, line separator
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowText(c.in), c.shown) << c.shown;

  // Every byte value: nothing below 0x20, no DEL and no C1 survives.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (int cp = 0x80; cp < 0xA0; ++cp) {
    all += static_cast<char>(0xC0 | (cp >> 6));
    all += static_cast<char>(0x80 | (cp & 0x3F));
  }
  const std::string shown = ShowText(all);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(c) << " at " << i;
  }
}

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

// Each bidirectional control alone: the isolates (U+2066-U+2069) as much as
// the embeddings, overrides and marks reorder what a terminal shows.
TEST(ShowText, EscapesEveryBidirectionalControl) {
  for (char32_t cp : {0x061CU, 0x200EU, 0x200FU, 0x202AU, 0x202BU, 0x202CU, 0x202DU, 0x202EU,
                      0x2066U, 0x2067U, 0x2068U, 0x2069U}) {
    char want[16];
    std::snprintf(want, sizeof want, "a\\u{%04x}b", static_cast<unsigned>(cp));
    EXPECT_EQ(ShowText("a" + utf8(cp) + "b"), want) << want;
  }
  // Their neighbours are ordinary text.
  for (char32_t cp : {0x061BU, 0x200DU, 0x2030U, 0x2064U}) {
    EXPECT_EQ(ShowText(utf8(cp)), utf8(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  EXPECT_EQ(DisplayWidth("abc"), 3U);
  EXPECT_EQ(DisplayWidth("caf\xc3\xa9"), 4U);               // é
  EXPECT_EQ(DisplayWidth("cafe\xcc\x81"), 4U);              // e + combining acute
  EXPECT_EQ(DisplayWidth("\xe5\xa4\xa7\xe9\x98\xaa"), 4U);  // two CJK
  EXPECT_EQ(DisplayWidth("\xf0\x9f\x98\x80"), 2U);          // an emoji
}

TEST(RedactURLs, TakesOutUserInformationOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@host:3000/v1", "http://host:3000/v1"},
      {"failed: https://a@b.example?x=1", "failed: https://b.example?x=1"},
      {"two http://u:p@h1/ and http://h2/ and http://x:y@h3",
       "two http://h1/ and http://h2/ and http://h3"},
      {"no url here, user@host", "no url here, user@host"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLs(c.in), c.out) << c.in;
}

TEST(StripTrailingSlashes, LeavesTheSchemeAlone) {
  EXPECT_EQ(StripTrailingSlashes("http://h:1/"), "http://h:1");
  EXPECT_EQ(StripTrailingSlashes("http://h/base//"), "http://h/base");
  EXPECT_EQ(StripTrailingSlashes("http://h"), "http://h");
  EXPECT_EQ(StripTrailingSlashes("http:///"), "http://");
}

}  // namespace
}  // namespace trelm::cli
