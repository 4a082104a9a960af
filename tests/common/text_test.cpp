#include "korvel/common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace text = korvel_common::text;

TEST(Text, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"caf\xE9", false},              // Latin-1
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE2\x80", false},             // truncated
      {"\x80", false},                 // lone continuation
      {"\xF8\x88\x80\x80\x80", false}, // five-byte form
      // Long runs of ASCII, with what follows them at and off a word's edge.
      {"0123456789abcdef\x80", false},
      {"01234567\xC3\xA9", true},
      {"0123456\xC3\xA9" + std::string(40, 'x'), true},
      {std::string(64, 'x') + "\xE2\x80" + std::string(9, 'x'), false},
      {std::string(64, 'x') + "caf\xE9" + std::string(9, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  12345\n", "12345"},
      {"\t\r\n\v\f x y \r\n", "x y"},
      {"\xC2\xA0key\xE3\x80\x80", "key"},         // no-break space, ideographic space
      {"\xE2\x80\xA8" "a" "\xC2\x85", "a"},        // line separator, next line
      {"   ", ""},
      {"", ""},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},    // zero-width space is not white space
      {"a\xE9 ", "a\xE9"},                         // a broken byte ends the trimming
      {" \xA0", "\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_whitespace(c.in), c.out) << c.in;
}

TEST(Text, DebugQuotedEscapesWhatALogLineCannotShow) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"main", "\"main\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("n\0l\t\r\n", 6), "\"n\\0l\\t\\r\\n\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                       // C1 control NEL
      {"\xE4\xB8\xAD caf\xC3\xA9", "\"\xE4\xB8\xAD caf\xC3\xA9\""},  // kept as it is
      {"a\xFFz", "\"a\\x{ff}z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quoted(c.text), c.quoted) << c.text;
}

TEST(Text, LossyUtf8ReplacesEachMaximalBadSubpart) {
  using korvel_common::text::lossy_utf8;
  EXPECT_EQ(lossy_utf8("plain 中文"), "plain 中文");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
  EXPECT_EQ(lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");  // one truncated sequence
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  // Repaired in place, the same.
  for (std::string bytes : {"plain 中文", "a\xFF" "b", "\xC0\xAF", "\xE4\xB8", "\xED\xA0\x80"}) {
    std::string repaired = bytes;
    korvel_common::text::make_valid_utf8(repaired);
    EXPECT_EQ(repaired, lossy_utf8(bytes)) << bytes;
  }
}
