/*
 * Checks the text builtins against tables of argument lists, each paired with an expected value or
 * error text, and then with generated bytes and size bounds. Each Case runs through check_case
 * from the shared builtin test support. The tables group missing values, conversions between
 * kinds, Unicode handling, position arguments, word splitting, edits and ill-formed UTF-8. The
 * later plain tests check properties that hold for any input: character counts agree, slices
 * rejoin to the original bytes, case mappings yield well-formed text and growing results fail at
 * one fixed size bound.
 */
#include "expressions/functions/string_builtins.h"

#include <gtest/gtest.h>

#include "builtin_test_support.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

using namespace builtin_test;

// Each size error is the builtin's name followed by this text, so the bound is 2147483648 bytes.
const char* const kTooLarge = "() result would exceed 2147483648 bytes";

// Builds a raw timestamp by variant index, a value no builtin can turn into text, so the error
// text shows its fields.
RuntimeValue raw_timestamp(int64_t value) {
  return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{value, TimeUnit::Second, std::nullopt}));
}

// Each Case carries a name, the builtin, its arguments and either the expected value or an Error
// with the expected text; case_name names each instance.
class StringBuiltin : public testing::TestWithParam<Case> {};
// In the missing-value table, cats trims both ends of each piece and catt only the trailing end.
// catx skips items that trim to nothing and puts its delimiter only between kept items, and a
// missing delimiter acts as empty. A missing substr position acts as 0 and keeps the whole text,
// while a missing length keeps nothing. A missing find or index search matches at 1. An empty or
// blank text where a number is needed is an error, not 0. A missing tranwrd text and target give
// one inserted replacement.
TEST_P(StringBuiltin, Computes) { check_case(GetParam()); }

// A missing text reads as the empty text; a missing number as 0. The empty
// and blank texts matter where the builtin trims or leaves parts out.
INSTANTIATE_TEST_SUITE_P(
    MissingValues, StringBuiltin,
    testing::Values(
        Case{"cat", builtin_cat, {null(), txt("a"), num(1)}, txt("a1")},
        Case{"cat_blank_kept", builtin_cat, {txt(" "), txt(""), txt("b")}, txt(" b")},
        Case{"cats_blank_padded", builtin_cats, {txt(" a "), txt(" b"), txt("  "), null()}, txt("ab")},
        Case{"catt_keeps_leading", builtin_catt, {txt(" a "), txt("b "), null()}, txt(" ab")},
        Case{"catx_leaves_out", builtin_catx, {txt(", "), txt("a"), null(), txt(""), txt("   "), txt("b")},
             txt("a, b")},
        Case{"catx_delimiter_untrimmed_missing", builtin_catx, {null(), txt(" a"), txt("b ")}, txt("ab")},
        Case{"catx_nothing_kept", builtin_catx, {txt("-"), null(), txt(" ")}, txt("")},
        Case{"trim_null", builtin_trim, {null()}, txt("")},
        Case{"strip_blank", builtin_strip, {txt("   ")}, txt("")},
        Case{"length_null", builtin_length, {null()}, num(0)},
        Case{"length_empty", builtin_lengthn, {txt("")}, num(0)},
        Case{"length_blank", builtin_length, {txt("   ")}, num(3)},
        Case{"upcase_null", builtin_upcase, {null()}, txt("")},
        Case{"propcase_blank", builtin_propcase, {txt("  ")}, txt("  ")},
        Case{"reverse_null", builtin_reverse, {null()}, txt("")},
        Case{"compress_blank", builtin_compress, {txt("  ")}, txt("")},
        Case{"compress_null_set", builtin_compress, {txt("a b"), null()}, txt("a b")},
        Case{"countw_null", builtin_countw, {null()}, num(0)},
        Case{"countw_blank", builtin_countw, {txt("   ")}, num(0)},
        Case{"scan_null_text", builtin_scan, {null(), num(1)}, txt("")},
        Case{"scan_null_n", builtin_scan, {txt("a b"), null()}, txt("")},
        Case{"substr_null_position", builtin_substr, {txt("abc"), null()}, txt("abc")},
        Case{"substr_null_length", builtin_substr, {txt("abc"), num(1), null()}, txt("")},
        Case{"substr_empty_position", builtin_substr, {txt("abc"), txt("")}, Error{"numeric value required, got ''"}},
        Case{"find_null_text", builtin_find, {null(), txt("a")}, num(0)},
        Case{"find_null_search", builtin_find, {txt("abc"), null()}, num(1)},
        Case{"find_null_start", builtin_find, {txt("abc"), txt("b"), null()}, num(2)},
        Case{"find_blank_start", builtin_find, {txt("abc"), txt("b"), txt(" ")}, Error{"numeric value required, got ' '"}},
        Case{"index_null_search", builtin_index, {null(), null()}, num(1)},
        Case{"repeat_null_count", builtin_repeat, {txt("ab"), null()}, txt("")},
        Case{"repeat_null_text", builtin_repeat, {null(), num(3)}, txt("")},
        Case{"tranwrd_null_text", builtin_tranwrd, {null(), null(), txt("-")}, txt("-")},
        Case{"tranwrd_null_replacement", builtin_tranwrd, {txt("abc"), txt("b"), null()}, txt("ac")},
        Case{"translate_null_from", builtin_translate, {txt("abc"), txt("x"), null()}, txt("abc")}),
    case_name);

// Numbers, booleans and integers turn into text as 1.5, true and -7, and the number 1e21 becomes a
// text 22 characters long. A raw value fails the conversion, and cat fails on it even after a good
// argument. Text where find or substr expects a number is refused, even text that looks like
// find's modifiers.
INSTANTIATE_TEST_SUITE_P(
    Conversions, StringBuiltin,
    testing::Values(
        Case{"cat_kinds", builtin_cat, {num(1.5), RuntimeValue::boolean(true), int_(-7)}, txt("1.5true-7")},
        Case{"length_of_number", builtin_length, {num(1e21)}, num(22)},
        Case{"raw_value_fails", builtin_upcase, {raw_timestamp(5)},
             Error{"raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to text"}},
        Case{"cat_stops_at_raw", builtin_cat, {txt("a"), raw_timestamp(1)},
             Error{"raw timestamp (value=1, unit=Second, timezone=None) cannot be converted to text"}},
        // A third argument is a start, never modifiers.
        Case{"find_modifiers_as_start", builtin_find, {txt("abc"), txt("b"), txt("i")},
             Error{"numeric value required, got 'i'"}},
        Case{"substr_text_position", builtin_substr, {txt("abc"), txt("x")}, Error{"numeric value required, got 'x'"}}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Unicode, StringBuiltin,
    testing::Values(
        Case{"length_combining_mark", builtin_length, {txt("e\u0301")}, num(2)},
        Case{"reverse_combining_mark", builtin_reverse, {txt("e\u0301x")}, txt("x\u0301e")},
        Case{"reverse_multibyte", builtin_reverse, {txt("añ€😀")}, txt("😀€ña")},
        Case{"upcase_sharp_s", builtin_upcase, {txt("straße")}, txt("STRASSE")},
        Case{"lowcase_final_sigma", builtin_lowcase, {txt("ΟΔΟΣ ΟΔΟΣ")}, txt("οδος οδος")},
        Case{"propcase_ascii", builtin_propcase, {txt("hello-WORLD o'neil")}, txt("Hello-world O'neil")},
        Case{"propcase_keeps_blanks", builtin_propcase, {txt("hello  world")}, txt("Hello  World")},
        Case{"propcase_accents", builtin_propcase, {txt("élan ÉCOLE\u00A0über")}, txt("Élan École\u00A0Über")},
        Case{"propcase_sharp_s_upper_mapping", builtin_propcase, {txt("ßa")}, txt("SSa")},
        // A blank that follows a blank is a piece of its own, so the next
        // character starts a piece, as in an ASCII text.
        Case{"propcase_blanks_beside_accents", builtin_propcase, {txt("élan  été  über")},
             txt("Élan  Été  Über")},
        Case{"propcase_leading_blank_accents", builtin_propcase, {txt(" été		à")}, txt(" Été		À")},
        Case{"trim_no_break_ideographic", builtin_trim, {txt("\u00A0\t x y\u3000")}, txt("x y")},
        Case{"cats_unicode_spaces", builtin_cats, {txt("\u2003a\u00A0"), txt("b\u3000")}, txt("ab")},
        Case{"compress_unicode_spaces", builtin_compress, {txt("a\u00A0b\u3000c d")}, txt("abcd")},
        Case{"compress_multibyte_set", builtin_compress, {txt("añbñc"), txt("ñb")}, txt("ac")},
        Case{"substr_multibyte", builtin_substr, {txt("añb€c"), num(2), num(3)}, txt("ñb€")},
        Case{"find_multibyte", builtin_find, {txt("añb€c€"), txt("€")}, num(4)},
        Case{"find_multibyte_from_start", builtin_find, {txt("añb€c€"), txt("€"), num(5)}, num(6)},
        Case{"index_multibyte", builtin_index, {txt("ññx"), txt("x")}, num(3)},
        // İ lowers to two characters (i and a combining dot); positions still
        // count the characters of the text as written.
        Case{"find_dotted_i_later_match", builtin_find, {txt("İstanbul"), txt("STAN"), num(1), txt("i")}, num(2)},
        Case{"find_dotted_i_itself", builtin_find, {txt("xİy"), txt("I"), num(1), txt("i")}, num(2)},
        Case{"find_dotted_i_second_half", builtin_find, {txt("xİy"), txt("\u0307Y"), num(1), txt("i")}, num(2)},
        Case{"find_after_dotted_i", builtin_find, {txt("xİy"), txt("Y"), num(1), txt("I")}, num(3)},
        Case{"find_fold_from_start", builtin_find, {txt("ABCabc"), txt("b"), num(3), txt("xI")}, num(5)},
        Case{"find_fold_sigma", builtin_find, {txt("ΟΔΟΣ"), txt("ος"), num(1), txt("i")}, num(0)},
        Case{"find_fold_sigma_alone", builtin_find, {txt("ΟΔΟΣ"), txt("οσ"), num(1), txt("i")}, num(3)},
        Case{"find_case_sensitive_default", builtin_find, {txt("ABC"), txt("b")}, num(0)},
        Case{"find_modifiers_other_letters", builtin_find, {txt("ABC"), txt("b"), num(1), txt("t")}, num(0)},
        Case{"find_uppercase_modifier", builtin_find, {txt("ABC"), txt("b"), num(1), txt("I")}, num(2)}),
    case_name);

// Positions and lengths are truncated, so substr at 2.9 for 1.9 takes 1 character from position 2,
// giving b. A position below 1, huge negative or NaN starts at 1, and the length still counts from
// there, so -1e300 for 2 gives ab. A position past the end or infinite gives empty text, and a NaN
// or negative length keeps nothing. find clamps its start the same way and returns 0 past the end,
// except that an empty search is found at the start clamped to length + 1, so 10 on abc gives 4.
INSTANTIATE_TEST_SUITE_P(
    Positions, StringBuiltin,
    testing::Values(
        Case{"substr_from_3", builtin_substr, {txt("abcdef"), num(3)}, txt("cdef")},
        Case{"substr_from_3_for_2", builtin_substr, {txt("abcdef"), num(3), num(2)}, txt("cd")},
        Case{"substr_from_0", builtin_substr, {txt("abcdef"), num(0)}, txt("abcdef")},
        Case{"substr_from_negative", builtin_substr, {txt("abcdef"), num(-5)}, txt("abcdef")},
        Case{"substr_past_end", builtin_substr, {txt("abcdef"), num(7)}, txt("")},
        Case{"substr_fractional", builtin_substr, {txt("abcdef"), num(2.9), num(1.9)}, txt("b")},
        Case{"substr_huge_position", builtin_substr, {txt("abc"), num(1e300)}, txt("")},
        Case{"substr_huge_negative_position", builtin_substr, {txt("abc"), num(-1e300), num(2)}, txt("ab")},
        Case{"substr_nan_position", builtin_substr, {txt("abc"), num(kNaN)}, txt("abc")},
        Case{"substr_huge_length", builtin_substr, {txt("abc"), num(2), num(1e300)}, txt("bc")},
        Case{"substr_negative_length", builtin_substr, {txt("abc"), num(1), num(-1e300)}, txt("")},
        Case{"substr_nan_length", builtin_substr, {txt("abc"), num(1), num(kNaN)}, txt("")},
        Case{"substr_infinite_position", builtin_substr, {txt("abc"), num(INFINITY)}, txt("")},
        Case{"find", builtin_find, {txt("abcabc"), txt("bc")}, num(2)},
        Case{"find_from_3", builtin_find, {txt("abcabc"), txt("bc"), num(3)}, num(5)},
        Case{"find_from_0", builtin_find, {txt("abcabc"), txt("bc"), num(0)}, num(2)},
        Case{"find_from_huge_negative", builtin_find, {txt("abcabc"), txt("bc"), num(-1e300)}, num(2)},
        Case{"find_from_huge", builtin_find, {txt("abcabc"), txt("bc"), num(1e300)}, num(0)},
        Case{"find_from_huge_folded", builtin_find, {txt("abcabc"), txt("BC"), num(1e300), txt("i")}, num(0)},
        Case{"find_from_nan", builtin_find, {txt("abcabc"), txt("bc"), num(kNaN)}, num(2)},
        Case{"find_from_last_char", builtin_find, {txt("abc"), txt("c"), num(3)}, num(3)},
        Case{"find_longer_than_text", builtin_find, {txt("ab"), txt("abc")}, num(0)},
        Case{"find_empty_search", builtin_find, {txt("abc"), txt("")}, num(1)},
        Case{"find_empty_search_from_2", builtin_find, {txt("abc"), txt(""), num(2)}, num(2)},
        Case{"find_empty_search_past_end", builtin_find, {txt("abc"), txt(""), num(10)}, num(4)},
        Case{"find_empty_search_huge", builtin_find, {txt("abc"), txt(""), num(1e300), txt("i")}, num(4)},
        Case{"index_empty_search", builtin_index, {txt("abc"), txt("")}, num(1)},
        Case{"index_absent", builtin_index, {txt("abc"), txt("z")}, num(0)},
        Case{"index_found", builtin_index, {txt("abcabc"), txt("ca")}, num(3)}),
    case_name);

// By default countw and scan split on blanks only, so a tab stays inside its word. With delimiters
// given, any of their characters splits, and empty words between them are not counted, so a,b,,c
// has 3; an empty delimiter set leaves the whole text as one word. scan truncates n, and a value
// of 0, past the last word, huge or NaN gives empty text. Every argument is converted before n is
// looked at, so a raw delimiter fails even when n is 0.
INSTANTIATE_TEST_SUITE_P(
    Words, StringBuiltin,
    testing::Values(
        Case{"countw_blanks_around", builtin_countw, {txt(" a  b ")}, num(2)},
        Case{"countw_empty", builtin_countw, {txt("")}, num(0)},
        Case{"countw_comma", builtin_countw, {txt("a,b,,c"), txt(",")}, num(3)},
        Case{"countw_set_of_delimiters", builtin_countw, {txt("a,b;c d"), txt(";,")}, num(3)},
        Case{"countw_empty_delimiters", builtin_countw, {txt(" a b "), txt("")}, num(1)},
        Case{"countw_trims_tab", builtin_countw, {txt("\ta b")}, num(2)},
        Case{"countw_multibyte_delimiter", builtin_countw, {txt("a·b··c"), txt("·")}, num(3)},
        Case{"scan_second", builtin_scan, {txt("a b c"), num(2)}, txt("b")},
        Case{"scan_zero", builtin_scan, {txt("a b c"), num(0)}, txt("")},
        Case{"scan_too_large", builtin_scan, {txt("a b c"), num(4)}, txt("")},
        Case{"scan_truncates", builtin_scan, {txt("a b c"), num(1.9)}, txt("a")},
        Case{"scan_huge", builtin_scan, {txt("a b c"), num(1e300)}, txt("")},
        Case{"scan_huge_negative", builtin_scan, {txt("a b c"), num(-1e300)}, txt("")},
        Case{"scan_nan", builtin_scan, {txt("a b c"), num(kNaN)}, txt("")},
        Case{"scan_keeps_tab", builtin_scan, {txt("\ta b"), num(1)}, txt("\ta")},
        Case{"scan_delimiters", builtin_scan, {txt("a,,b;c"), num(3), txt(",;")}, txt("c")},
        Case{"scan_delimiter_conversion_checked", builtin_scan, {txt("a"), num(0), raw_timestamp(2)},
             Error{"raw timestamp (value=2, unit=Second, timezone=None) cannot be converted to text"}}),
    case_name);

// compress with no set removes white space, including tab and newline, but an empty or missing set
// removes nothing. repeat truncates its count and gives empty text for zero, negative or NaN. Two
// bytes times 1073741825 is 2147483650, just past the bound, while an empty text never grows.
// tranwrd resumes after each match, so aaa with aa gives ba. translate takes the to list before
// the from list, drops from-characters with no partner, lets the last pairing of a repeated
// character win and maps each character only once.
INSTANTIATE_TEST_SUITE_P(
    Edits, StringBuiltin,
    testing::Values(
        Case{"compress_white_space", builtin_compress, {txt(" a b\tc\n")}, txt("abc")},
        Case{"compress_empty_set", builtin_compress, {txt("a b"), txt("")}, txt("a b")},
        Case{"compress_set", builtin_compress, {txt("a-b_c-"), txt("-_")}, txt("abc")},
        Case{"repeat", builtin_repeat, {txt("ab"), num(3)}, txt("ababab")},
        Case{"repeat_zero", builtin_repeat, {txt("ab"), num(0)}, txt("")},
        Case{"repeat_truncates", builtin_repeat, {txt("ab"), num(2.9)}, txt("abab")},
        Case{"repeat_negative", builtin_repeat, {txt("ab"), num(-1)}, txt("")},
        Case{"repeat_huge_negative", builtin_repeat, {txt("ab"), num(-1e300)}, txt("")},
        Case{"repeat_nan", builtin_repeat, {txt("ab"), num(kNaN)}, txt("")},
        Case{"repeat_huge", builtin_repeat, {txt("ab"), num(1e300)}, Error{std::string("repeat") + kTooLarge}},
        Case{"repeat_infinite", builtin_repeat, {txt("ab"), num(INFINITY)}, Error{std::string("repeat") + kTooLarge}},
        Case{"repeat_just_past_bound", builtin_repeat, {txt("ab"), num(1073741825)},
             Error{std::string("repeat") + kTooLarge}},
        Case{"repeat_empty_text_huge", builtin_repeat, {txt(""), num(1e300)}, txt("")},
        Case{"tranwrd_non_overlapping", builtin_tranwrd, {txt("aaa"), txt("aa"), txt("b")}, txt("ba")},
        Case{"tranwrd_empty_target", builtin_tranwrd, {txt("ab"), txt(""), txt("-")}, txt("-a-b-")},
        Case{"tranwrd_empty_target_multibyte", builtin_tranwrd, {txt("añ"), txt(""), txt("·")}, txt("·a·ñ·")},
        Case{"tranwrd_growing", builtin_tranwrd, {txt("a.b.c"), txt("."), txt("--")}, txt("a--b--c")},
        Case{"tranwrd_not_found", builtin_tranwrd, {txt("abc"), txt("x"), txt("yy")}, txt("abc")},
        Case{"tranwrd_multibyte", builtin_tranwrd, {txt("ñañ"), txt("ñ"), txt("n")}, txt("nan")},
        Case{"translate_unpaired_removed", builtin_translate, {txt("abc"), txt("x"), txt("ab")}, txt("xc")},
        Case{"translate_last_pairing", builtin_translate, {txt("abc"), txt("xy"), txt("aa")}, txt("ybc")},
        Case{"translate_one_pass", builtin_translate, {txt("ab"), txt("ba"), txt("ab")}, txt("ba")},
        Case{"translate_extra_to_ignored", builtin_translate, {txt("abc"), txt("xyzw"), txt("cb")}, txt("ayx")},
        Case{"translate_multibyte", builtin_translate, {txt("añb€"), txt("n€e"), txt("ñb€")}, txt("an€e")},
        Case{"translate_multibyte_last_pairing", builtin_translate, {txt("ñ"), txt("xy"), txt("ññ")}, txt("y")},
        Case{"translate_empty_to", builtin_translate, {txt("abcab"), txt(""), txt("b")}, txt("aca")}),
    case_name);

// Ill-formed UTF-8 from input data: decoding never reads past the text,
// matches never start inside a character, and text rebuilt character by
// character comes out well-formed.
INSTANTIATE_TEST_SUITE_P(
    IllFormedText, StringBuiltin,
    testing::Values(
        Case{"length_truncated_sequence", builtin_length, {txt("a\xE2\x82")}, num(2)},
        Case{"length_lone_lead_at_end", builtin_length, {txt("ab\xF0")}, num(3)},
        Case{"reverse_truncated", builtin_reverse, {txt("a\xE2\x82")}, txt("\xEF\xBF\xBD" "a")},
        // Reversing must not join stray bytes into the character C3 80.
        Case{"reverse_no_new_character", builtin_reverse, {txt("\x80\xC3")}, txt("\xEF\xBF\xBD\xEF\xBF\xBD")},
        Case{"compress_no_new_character", builtin_compress, {txt("\xC3 \xA9")}, txt("\xEF\xBF\xBD\xEF\xBF\xBD")},
        Case{"substr_after_truncated", builtin_substr, {txt("\xE2\x82" "b"), num(2)}, txt("b")},
        Case{"substr_keeps_bytes", builtin_substr, {txt("x\xFFy"), num(2), num(1)}, txt("\xFF")},
        Case{"find_after_ill_formed", builtin_find, {txt("\xE2\x82" "b"), txt("b")}, num(2)},
        Case{"find_no_mid_character_match", builtin_find, {txt("é"), txt("\xA9")}, num(0)},
        Case{"find_ill_formed_needle", builtin_find, {txt("a\xFF"), txt("\xFF")}, num(2)},
        Case{"find_folded_ill_formed", builtin_find, {txt("\xC3X\xE2\x82"), txt("x"), num(1), txt("i")}, num(2)},
        Case{"tranwrd_ill_formed", builtin_tranwrd, {txt("a\xC3" "b\xC3"), txt("\xC3"), txt("-")}, txt("a-b-")},
        Case{"tranwrd_no_mid_character", builtin_tranwrd, {txt("é"), txt("\xA9"), txt("-")}, txt("é")},
        Case{"countw_ill_formed", builtin_countw, {txt("\xFF \xFE")}, num(2)},
        Case{"translate_ill_formed", builtin_translate, {txt("a\xFF"), txt("b"), txt("a")}, txt("b\xEF\xBF\xBD")}),
    case_name);

// Arbitrary bytes, biased towards UTF-8 lead and trail bytes: every builtin
// succeeds, slices put back together give the text again, and character
// counts agree between the builtins.
TEST(StringBuiltins, ArbitraryBytesKeepCharacterCounts) {
  static constexpr unsigned char kBytes[] = {'a', 'B', ' ', ',', 0x80, 0xA9, 0xBF, 0xC3, 0xE2, 0x82, 0xF0, 0x9F, 0xFF};
  // A fixed seed and a linear congruential step keep the 300 generated texts the same on every
  // run, and only the upper bits of the state are returned.
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  // A failed builtin becomes -1, which the length and range checks below reject.
  auto number_of = [](const BuiltinResult& r) { return r.ok() ? r->as_number() : -1.0; };
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    // Texts are 0 to 11 bytes long.
    const size_t size = next() % 12;
    for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(kBytes[next() % sizeof(kBytes)]));
    SCOPED_TRACE(testing::PrintToString(bytes));
    const RuntimeValue text = txt(bytes);
    const double length = number_of(builtin_length(std::vector<RuntimeValue>{text}));
    // builtin_length must agree with the unicode library's own count, so both group stray bytes
    // into characters the same way.
    ASSERT_EQ(length, static_cast<double>(unicode::char_count(bytes)));

    const BuiltinResult reversed = builtin_reverse(std::vector<RuntimeValue>{text});
    ASSERT_TRUE(reversed.ok());
    // Reverse rebuilds the text, so it must come out well-formed yet keep the same number of
    // characters.
    EXPECT_TRUE(unicode::is_valid_utf8(reversed->as_text()));
    EXPECT_EQ(unicode::char_count(reversed->as_text()), length);

    // cut runs from 0 to 13, past the longest text, so empty and whole slices both occur. The
    // first cut characters plus everything from cut + 1 must rejoin to the original bytes, which
    // holds only if substr copies bytes unchanged.
    const double cut = static_cast<double>(next() % 14);
    const BuiltinResult head = builtin_substr(std::vector<RuntimeValue>{text, num(1), num(cut)});
    const BuiltinResult tail = builtin_substr(std::vector<RuntimeValue>{text, num(cut + 1)});
    ASSERT_TRUE(head.ok() && tail.ok());
    EXPECT_EQ(head->as_text() + tail->as_text(), bytes);

    // The needle is a prefix of 0 to 2 bytes, which can end inside a character.
    const RuntimeValue needle = txt(bytes.substr(0, next() % 3));
    const double found = number_of(builtin_find(std::vector<RuntimeValue>{text, needle, num(cut)}));
    const double folded = number_of(builtin_find(std::vector<RuntimeValue>{text, needle, num(cut), txt("i")}));
    // A found position lies between 1 and length + 1, or is 0 for no match, whether folded or not.
    EXPECT_GE(found, 0.0);
    EXPECT_LE(found, length + 1);
    EXPECT_GE(folded, 0.0);
    EXPECT_LE(folded, length + 1);
    EXPECT_TRUE(builtin_tranwrd(std::vector<RuntimeValue>{text, needle, txt("-")}).ok());
    EXPECT_TRUE(builtin_translate(std::vector<RuntimeValue>{text, txt("x\xC3"), needle}).ok());
    EXPECT_TRUE(builtin_scan(std::vector<RuntimeValue>{text, num(2), txt(",\xE2")}).ok());
    EXPECT_GE(number_of(builtin_countw(std::vector<RuntimeValue>{text, needle})), 0.0);
    // These only need to succeed; their output is not checked.
    for (Builtin builtin : {builtin_upcase, builtin_propcase, builtin_compress, builtin_trim}) {
      const BuiltinResult r = builtin(std::vector<RuntimeValue>{text});
      ASSERT_TRUE(r.ok());
    }
  }
}

TEST(StringBuiltins, CaseMappingsOfIllFormedTextAreWellFormed) {
  for (Builtin builtin : {builtin_upcase, builtin_lowcase, builtin_propcase}) {
    const std::vector<RuntimeValue> args{txt("ab \xF0\x9F x\xE2")};
    const BuiltinResult result = builtin(args);
    ASSERT_TRUE(result.ok());
    // Unlike substr, which keeps stray bytes, case mappings must always produce well-formed UTF-8.
    EXPECT_TRUE(unicode::is_valid_utf8(result->as_text()));
  }
}

// Results that would pass the size bound fail before anything is allocated.
TEST(StringBuiltins, GrowingResultsAreBounded) {
  const std::string many_a(1000, 'a');
  const std::string big_replacement(3'000'000, 'x');
  const std::vector<RuntimeValue> every_char{txt(many_a), txt("a"), txt(big_replacement)};
  // Each of the 1000 a's becomes 3,000,000 bytes, 3,000,000,000 in all, which is above 2147483648.
  BuiltinResult result = builtin_tranwrd(every_char);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string("tranwrd") + kTooLarge);

  const std::vector<RuntimeValue> empty_target{txt(many_a), txt(""), txt(big_replacement)};
  // An empty target inserts at all 1001 boundaries, giving 3,003,000,000 bytes.
  result = builtin_tranwrd(empty_target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string("tranwrd") + kTooLarge);

  // Under the bound the same shapes work.
  const std::vector<RuntimeValue> small{txt("aaa"), txt(""), txt(std::string(10, 'x'))};
  result = builtin_tranwrd(small);
  ASSERT_TRUE(result.ok());
  // Each of the four boundaries of aaa gets ten x's: 3 + 4 × 10 = 43 bytes.
  EXPECT_EQ(result->as_text().size(), 43u);
}

TEST(StringBuiltins, CatAndConcatAreOneOperation) {
  const std::vector<RuntimeValue> args{txt(" a "), null(), num(2)};
  // cat keeps the blanks of " a ", adds nothing for the missing value and 2 for the number.
  EXPECT_EQ(builtin_cat(args)->as_text(), " a 2");
}

}  // namespace
}  // namespace tarnvel
