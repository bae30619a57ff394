// The ASCII shortcuts of the text services and of the text builtins agree
// with the character-by-character forms over random texts: ASCII only,
// ASCII with one other piece, and mixtures of multi-byte characters, Unicode
// spaces, case-changing characters and ill-formed bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/conversions.h"
#include "expressions/functions/string_builtins.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

using namespace std::string_view_literals;

// Pieces a random text is made of.
const std::vector<std::string_view> kPieces = {
    "a"sv, "Z"sv, "i"sv, "I"sv, "q"sv, "0"sv, "-"sv, "@"sv, "["sv, "`"sv, "{"sv, "\x7F"sv,
    // every ASCII white-space byte, NUL, and the ASCII controls that are not white space
    " "sv, "\t"sv, "\n"sv, "\v"sv, "\f"sv, "\r"sv, "\0"sv, "\x1C"sv, "\x1F"sv, "\x08"sv,
    // Unicode spaces: NEL, no-break, ogham, en quad, line separator, ideographic; and U+200B, not a space
    "\xC2\x85"sv, "\xC2\xA0"sv, "\xE1\x9A\x80"sv, "\xE2\x80\x80"sv, "\xE2\x80\xA8"sv, "\xE3\x80\x80"sv,
    "\xE2\x80\x8B"sv,
    // combining acute, sharp s, dotted capital I, dotless i, final-sigma context, ligature ff, emoji, U+FFFD
    "\xCC\x81"sv, "\xC3\x9F"sv, "\xC4\xB0"sv, "\xC4\xB1"sv, "\xCE\xA3"sv, "\xEF\xAC\x80"sv, "\xF0\x9F\x98\x80"sv,
    "\xEF\xBF\xBD"sv,
    // ill-formed: stray bytes, overlong forms, a surrogate, past U+10FFFF, cut-off sequences
    "\x80"sv, "\xBF"sv, "\xFF"sv, "\xC0\xAF"sv, "\xC1\xBF"sv, "\xE0\x80\xAF"sv, "\xED\xA0\x80"sv,
    "\xF0\x80\x80\x80"sv, "\xF4\x90\x80\x80"sv, "\xF5\x80\x80\x80"sv, "\xE2\x82"sv, "\xF0\x9F\x98"sv, "\xC3"sv,
};
constexpr size_t kAsciiPieces = 22;  // the first pieces, all ASCII

std::vector<std::string> random_texts() {
  std::mt19937 random(20261212);
  std::vector<std::string> texts = {"", " ", "\t\n\v\f\r ", std::string(1, '\0'), "\xC2\xA0", "\xE3\x80\x80 x"};
  const auto pick = [&](size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); };
  for (int n = 0; n < 6000; ++n) {
    std::string text;
    const size_t length = pick(40);
    switch (n % 3) {
      case 0:  // ASCII only, any byte below 0x80
        for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(pick(0x80)));
        break;
      case 1: {  // ASCII pieces with one other piece somewhere
        const size_t other = pick(length + 1);
        for (size_t i = 0; i <= length; ++i)
          text += i == other ? kPieces[kAsciiPieces + pick(kPieces.size() - kAsciiPieces)] : kPieces[pick(kAsciiPieces)];
        break;
      }
      default:
        for (size_t i = 0; i < length; ++i) text += kPieces[pick(kPieces.size())];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = random_texts();
  return all;
}

std::vector<char32_t> decoded(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < text.size();) out.push_back(unicode::decode_next(text, pos));
  return out;
}

TEST(UnicodeFastPath, WhiteSpaceIsTheProperty) {
  for (char32_t c = 0; c <= 0x110000; ++c) {
    ASSERT_EQ(unicode::is_white_space(c), unicode::by_character::is_white_space(c)) << static_cast<uint32_t>(c);
  }
  for (unsigned c = 0; c < 0x80; ++c) {
    const bool expected = c == ' ' || (c >= 0x09 && c <= 0x0D);
    EXPECT_EQ(unicode::is_ascii_white_space(static_cast<unsigned char>(c)), expected) << c;
  }
}

TEST(UnicodeFastPath, TextServicesAgreeWithTheCharacterForms) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(value_debug_text(RuntimeValue::text(text)));
    EXPECT_EQ(unicode::is_valid_utf8(text), unicode::by_character::is_valid_utf8(text));
    EXPECT_EQ(unicode::char_count(text), unicode::by_character::char_count(text));
    EXPECT_EQ(unicode::char_count(text), decoded(text).size());
    // Same bytes and the same place: trimming returns a piece of its input.
    const std::string_view start = unicode::trim_white_space_start(text);
    const std::string_view end = unicode::trim_white_space_end(text);
    EXPECT_EQ(start.data() - text.data(), unicode::by_character::trim_white_space_start(text).data() - text.data());
    EXPECT_EQ(start.size(), unicode::by_character::trim_white_space_start(text).size());
    EXPECT_EQ(end.data(), text.data());
    EXPECT_EQ(end.size(), unicode::by_character::trim_white_space_end(text).size());
    EXPECT_EQ(unicode::trim_white_space(text),
              unicode::by_character::trim_white_space_end(unicode::by_character::trim_white_space_start(text)));
    EXPECT_EQ(unicode::to_upper(text), unicode::by_character::to_upper(text));
    EXPECT_EQ(unicode::to_lower(text), unicode::by_character::to_lower(text));
  }
}

BuiltinResult call(BuiltinResult (*builtin)(BuiltinArgs), std::vector<RuntimeValue> args) {
  return builtin(BuiltinArgs(args));
}

TEST(UnicodeFastPath, CompressKeepsWhatTheCharacterFormKeeps) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(value_debug_text(RuntimeValue::text(text)));
    std::string expected;
    for (char32_t c : decoded(text))
      if (!unicode::by_character::is_white_space(c)) unicode::append_utf8(expected, c);
    const BuiltinResult result = call(builtin_compress, {RuntimeValue::text(text)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), RuntimeValue::text(expected));
    // With a set of characters to remove: an ASCII letter, a space and U+00A0.
    std::string without;
    for (char32_t c : decoded(text))
      if (c != 'a' && c != ' ' && c != 0xA0) unicode::append_utf8(without, c);
    const BuiltinResult removed = call(builtin_compress, {RuntimeValue::text(text), RuntimeValue::text("a \xC2\xA0")});
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(removed.value(), RuntimeValue::text(without));
  }
}

// substr() keeps the bytes of the characters it takes; the expected slice
// is cut at the byte offsets of forward decoding.
TEST(UnicodeFastPath, SubstrCutsWhereDecodingCuts) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(value_debug_text(RuntimeValue::text(text)));
    std::vector<size_t> offsets = {0};
    for (size_t pos = 0; pos < text.size();) {
      unicode::decode_next(text, pos);
      offsets.push_back(pos);
    }
    const size_t chars = offsets.size() - 1;
    for (size_t position : {1, 3, 7}) {
      for (size_t length : {0, 1, 5, 100}) {
        const size_t begin = std::min(position - 1, chars);
        const size_t end = std::min(begin + length, chars);
        const BuiltinResult result =
            call(builtin_substr, {RuntimeValue::text(text), RuntimeValue::number(static_cast<double>(position)),
                                  RuntimeValue::number(static_cast<double>(length))});
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), RuntimeValue::text(text.substr(offsets[begin], offsets[end] - offsets[begin])));
      }
    }
  }
}

// find() compares characters as decoding splits them: an ASCII needle is
// found bytewise even in ill-formed text, and never inside a sequence.
TEST(UnicodeFastPath, FindMatchesDecodedCharacters) {
  const std::vector<std::string> needles = {"a", " ", "\t", "ab", "a ", "\xC2\xA0", "\xEF\xBF\xBD", "\xFF"};
  for (const std::string& text : texts()) {
    const std::vector<char32_t> haystack = decoded(text);
    for (const std::string& needle : needles) {
      SCOPED_TRACE(value_debug_text(RuntimeValue::text(text)) + " / " + value_debug_text(RuntimeValue::text(needle)));
      const std::vector<char32_t> wanted = decoded(needle);
      double expected = 0;
      for (size_t i = 0; i + wanted.size() <= haystack.size(); ++i) {
        if (std::equal(wanted.begin(), wanted.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i))) {
          expected = static_cast<double>(i + 1);
          break;
        }
      }
      const BuiltinResult result = call(builtin_find, {RuntimeValue::text(text), RuntimeValue::text(needle)});
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), RuntimeValue::number(expected));
    }
  }
}

TEST(UnicodeFastPath, LengthUpcaseAndCatsAgreeWithTheCharacterForms) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(value_debug_text(RuntimeValue::text(text)));
    const BuiltinResult length = call(builtin_length, {RuntimeValue::text(text)});
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(length.value(), RuntimeValue::number(static_cast<double>(decoded(text).size())));
    const BuiltinResult upper = call(builtin_upcase, {RuntimeValue::text(text)});
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper.value(), RuntimeValue::text(unicode::by_character::to_upper(text)));
    const std::string trimmed(
        unicode::by_character::trim_white_space_end(unicode::by_character::trim_white_space_start(text)));
    const BuiltinResult cats =
        call(builtin_cats, {RuntimeValue::text(text), RuntimeValue::text("-"), RuntimeValue::text(text)});
    ASSERT_TRUE(cats.ok());
    EXPECT_EQ(cats.value(), RuntimeValue::text(trimmed + "-" + trimmed));
  }
}

// propcase(): the text cut after every white-space character, each piece's
// first character upper-cased alone and the rest lower-cased; reverse():
// the decoded characters in reverse order; lowcase(): the full mapping.
TEST(UnicodeFastPath, PropcaseReverseAndLowcaseAgreeWithTheCharacterForms) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(value_debug_text(RuntimeValue::text(text)));
    const std::vector<char32_t> characters = decoded(text);
    std::string expected_propcase;
    std::string piece_rest;
    bool starts_piece = true;
    for (char32_t c : characters) {
      std::string character;
      unicode::append_utf8(character, c);
      if (starts_piece) {
        expected_propcase += unicode::by_character::to_lower(piece_rest);
        piece_rest.clear();
        expected_propcase += unicode::by_character::to_upper(character);
      } else {
        piece_rest += character;
      }
      starts_piece = unicode::by_character::is_white_space(c);
    }
    expected_propcase += unicode::by_character::to_lower(piece_rest);
    const BuiltinResult propcase = call(builtin_propcase, {RuntimeValue::text(text)});
    ASSERT_TRUE(propcase.ok()) << propcase.error();
    EXPECT_EQ(propcase.value(), RuntimeValue::text(expected_propcase));

    std::string expected_reverse;
    for (auto c = characters.rbegin(); c != characters.rend(); ++c) unicode::append_utf8(expected_reverse, *c);
    const BuiltinResult reverse = call(builtin_reverse, {RuntimeValue::text(text)});
    ASSERT_TRUE(reverse.ok()) << reverse.error();
    EXPECT_EQ(reverse.value(), RuntimeValue::text(expected_reverse));

    const BuiltinResult lower = call(builtin_lowcase, {RuntimeValue::text(text)});
    ASSERT_TRUE(lower.ok()) << lower.error();
    EXPECT_EQ(lower.value(), RuntimeValue::text(unicode::by_character::to_lower(text)));
  }
}

}  // namespace
}  // namespace tarnvel
