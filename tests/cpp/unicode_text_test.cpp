/*
 * Tests the UTF-8 text helpers: full case mapping where one character may become several, trimming
 * by the White_Space property, handling of truncated byte sequences, and conversion between
 * character indexes and byte offsets.
 */
#include "unicode/unicode_text.h"

#include <gtest/gtest.h>

namespace tarnvel::unicode {
namespace {

TEST(UnicodeText, CaseMappingsAreFull) {
  // Full upper-casing can lengthen text: the six-character input becomes seven characters, so a
  // one-for-one mapping fails here.
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(to_upper("abc"), "ABC");
}

TEST(UnicodeText, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("\xC2\xA0 x y\xE3\x80\x80\t"), "x y");  // no-break, ideographic
  EXPECT_EQ(trim_white_space(" \t "), "");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

TEST(UnicodeText, IllFormedInputNeverOverreads) {
  const std::string truncated = "a\xE2\x82";  // cut-off three-byte sequence
  // The cut-off fragment after 'a' counts as one character, giving 2, and the count must stop at
  // the end of the buffer.
  EXPECT_EQ(char_count(truncated), 2u);
  EXPECT_FALSE(is_valid_utf8(truncated));
  EXPECT_TRUE(is_valid_utf8(make_valid_utf8(truncated)));
  EXPECT_TRUE(is_valid_utf8(to_upper(truncated)));
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));
  // A lone lead byte is not white space and is not trimmed away, so the size stays 1.
  EXPECT_EQ(trim_white_space_end(std::string_view("\xF0", 1)).size(), 1u);
}

TEST(UnicodeText, CharacterOffsets) {
  const std::string text = "aé€😀";
  EXPECT_EQ(char_count(text), 4u);
  // 'a' takes one byte and 'é' two, so character 2 starts at byte 3.
  EXPECT_EQ(byte_offset_of_char(text, 2), 3u);
  // An index equal to the count gives the end of the text; anything past it gives npos.
  EXPECT_EQ(byte_offset_of_char(text, 4), text.size());
  EXPECT_EQ(byte_offset_of_char(text, 5), std::string_view::npos);
}

}  // namespace
}  // namespace tarnvel::unicode
