/*
 * Tests prxmatch, which gives the 1-based character position of a pattern's first match or 0 for
 * none, and prxchange, which applies an "s/expression/template/flags" substitution a given number
 * of times. Small helpers pack the arguments in the order each builtin expects and call it with an
 * ExecutionState. Parameterised tables cover the slash forms, flags, Unicode positions, folding
 * and classes, templates, and the exact error texts. Separate tests pin the nesting, size and work
 * limits, the order in which arguments convert, and results that stay the same when one state is
 * reused for many patterns.
 */
#include "expressions/functions/regex_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

// Concatenates piece `times` times. For example, repeat("$0", 2100) gives a template of 4200
// characters.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Concatenates the pieces in order with no separator.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

// Wraps a string as a text RuntimeValue.
RuntimeValue text(std::string s) { return RuntimeValue::text(std::move(s)); }

// Packs pattern then subject into the argument vector and calls the builtin.
BuiltinResult prxmatch(ExecutionState& state, RuntimeValue pattern, RuntimeValue subject) {
  const std::vector<RuntimeValue> args{std::move(pattern), std::move(subject)};
  return builtin_prxmatch(args, state);
}

// Packs pattern, count and subject, in that order, into the argument vector and calls the builtin.
BuiltinResult prxchange(ExecutionState& state, RuntimeValue pattern, RuntimeValue times, RuntimeValue subject) {
  const std::vector<RuntimeValue> args{std::move(pattern), std::move(times), std::move(subject)};
  return builtin_prxchange(args, state);
}

// ---------------------------------------------------------------- prxmatch

struct MatchCase {
  // Used as the generated test name's suffix, so it must be a valid, unique identifier.
  const char* name;
  std::string pattern;
  std::string subject;
  // The expected 1-based character position, or 0 when nothing matches.
  double position;
};

class PrxMatchPosition : public testing::TestWithParam<MatchCase> {};

// Each case runs on a fresh state, so no compiled pattern carries over from another case.
TEST_P(PrxMatchPosition, GivesCharacterPositionOfFirstMatch) {
  ExecutionState state;
  const MatchCase& c = GetParam();
  auto result = prxmatch(state, text(c.pattern), text(c.subject));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->kind(), ValueKind::Number);
  EXPECT_EQ(result->as_number(), c.position);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrxMatchPosition,
    testing::Values(
        // The slash forms and the flags.
        MatchCase{"case_insensitive", "/A/i", "xa", 2}, MatchCase{"case_sensitive", "/A/", "xa", 0},
        MatchCase{"empty_expression", "//", "anything", 1},
        MatchCase{"single_slash_is_literal", "/abc", "x/abc", 2},
        MatchCase{"bare_expression", "b+", "abb", 2},
        MatchCase{"inner_slashes_need_no_escape", "/a/b/i", "xA/B", 2},
        MatchCase{"x_flag_changes_nothing", "/a b/X", "a b", 1},
        MatchCase{"repeated_flags", "/A/iIi", "a", 1},
        MatchCase{"no_multi_line", "/^b/", "a\nb", 0}, MatchCase{"multi_line_start", "/^b/m", "a\nb", 3},
        MatchCase{"multi_line_end", "/a$/m", "a\nb", 1}, MatchCase{"dot_stops_at_newline", "/a.b/", "a\nb", 0},
        MatchCase{"dot_all", "/a.b/s", "a\nb", 1},
        // Character positions, not bytes.
        MatchCase{"after_two_byte_char", "/b/", "äb", 2}, MatchCase{"after_three_byte_chars", "/c/", "日本c", 3},
        MatchCase{"four_byte_match", "/😀/", "a😀", 2},
        // Unicode case folding.
        MatchCase{"fold_umlaut", "/ÄB/i", "xäb", 2}, MatchCase{"fold_sigma", "/σ/i", "ΑΣ", 2},
        MatchCase{"fold_kelvin_sign", "/k/i", "\u212A", 1},
        // Unicode classes.
        MatchCase{"word_letters", "/\\w+/", "¿héllo", 2}, MatchCase{"word_digit_other_script", "/\\w/", "-٣", 2},
        MatchCase{"word_circled_letter", "/\\w/", "-Ⓐ", 2}, MatchCase{"non_word", "/\\W/", "éa-", 3},
        MatchCase{"digit_other_script", "/\\d/", "x٣", 2}, MatchCase{"non_digit", "/\\D/", "٣x", 2},
        MatchCase{"space_ideographic", "/\\s/", "a\u3000b", 2}, MatchCase{"non_space", "/\\S/", "\u00A0 x", 3},
        MatchCase{"word_in_class", "/[\\w]/", "-é", 2}, MatchCase{"non_word_in_class", "/[\\W]/", "é-", 2},
        MatchCase{"non_word_in_negated_class", "/[^\\W]/", "-é", 2},
        MatchCase{"non_space_in_class", "/[x\\S]/", " \u00A0é", 3},
        MatchCase{"space_in_negated_class", "/[^\\s]/", "\u2003a", 2},
        MatchCase{"digit_in_class", "/[a\\d]/", "-٣", 2},
        // Named groups in both spellings; escaped class letters stay literal.
        MatchCase{"named_group", "/(?<word>b)/", "ab", 2}, MatchCase{"named_group_p", "/(?P<word>b)/", "ab", 2},
        MatchCase{"escaped_backslash_before_w", "/\\\\w/", "w\\w", 2},
        MatchCase{"literal_quote", "/\\Q\\w\\E/", "w\\w", 2},
        // Leftmost-first over alternatives.
        MatchCase{"leftmost", "/b|ab/", "xab", 2},
        // Backtracking engines take exponential time here.
        MatchCase{"nested_plus_no_blowup", "/(a+)+$/", join({std::string(30, 'a'), "!"}), 0},
        MatchCase{"nested_star_no_blowup", "/(a|aa)*c/", std::string(5000, 'a'), 0}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

struct MatchErrorCase {
  const char* name;
  std::string pattern;
  // Each case runs against the one-character subject "a".
  std::string message;  // the whole error text, or its start when `prefix_only`
  // Set for the look-behind case, whose message from the engine is only fixed up to the prefix.
  bool prefix_only;
};

class PrxMatchError : public testing::TestWithParam<MatchErrorCase> {};

TEST_P(PrxMatchError, FailsWithText) {
  ExecutionState state;
  const MatchErrorCase& c = GetParam();
  auto result = prxmatch(state, text(c.pattern), text("a"));
  ASSERT_FALSE(result.ok());
  if (c.prefix_only) {
    EXPECT_EQ(result.error().substr(0, c.message.size()), c.message) << result.error();
  } else {
    EXPECT_EQ(result.error(), c.message);
  }
}

// Flags are reported in lower case, so G shows as g. The two size limits are both 10485760 bytes,
// 10 MiB. The first is hit when \w{1000} compiles; the second by 1000 copies of [\W], whose
// rewritten form is too large before it is compiled.
INSTANTIATE_TEST_SUITE_P(
    Table, PrxMatchError,
    testing::Values(
        MatchErrorCase{"unknown_flag", "/a/q", "Unsupported PRX flag: q", false},
        MatchErrorCase{"upper_flag_reported_lower", "/a/G", "Unsupported PRX flag: g", false},
        MatchErrorCase{"multibyte_flag", "/a/é", "Unsupported PRX flag: é", false},
        MatchErrorCase{"missing_paren", "/(/", "Invalid prxmatch pattern: missing ): (", false},
        // The engine's text quotes the pattern as written, not its engine form.
        MatchErrorCase{"quote_after_rewrite", "/\\w(/m", "Invalid prxmatch pattern: missing ): \\w(", false},
        MatchErrorCase{"bad_escape_after_rewrite", "/(?<n>\\d)\\q/", "Invalid prxmatch pattern: invalid escape sequence: \\q",
                       false},
        MatchErrorCase{"bad_repetition", "/a**/", "Invalid prxmatch pattern: bad repetition operator: **", false},
        MatchErrorCase{"look_behind", "/(?<=a)b/", "Invalid prxmatch pattern: ", true},
        MatchErrorCase{"too_large", "/\\w{1000}/",
                       "Invalid prxmatch pattern: pattern too large - compile failed: the compiled program exceeds "
                       "the limit of 10485760 bytes",
                       false},
        MatchErrorCase{"too_large_engine_form", join({"/", repeat("[\\W]", 1000), "/"}),
                       "Invalid prxmatch pattern: pattern too large - its engine form exceeds the limit of 10485760 "
                       "bytes",
                       false}),
    [](const testing::TestParamInfo<MatchErrorCase>& info) { return info.param.name; });

// Wraps 'a' in depth groups: nested_groups(2) gives "((a))".
std::string nested_groups(size_t depth) { return join({std::string(depth, '('), "a", std::string(depth, ')')}); }

// 250 groups are accepted and match 'a' in "xa" at character 2. One more group is refused with the
// exact count in the message.
TEST(PrxMatch, NestingOf250IsAcceptedAnd251Refused) {
  ExecutionState state;
  auto accepted = prxmatch(state, text(nested_groups(250)), text("xa"));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->as_number(), 2);

  auto refused = prxmatch(state, text(nested_groups(251)), text("xa"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Invalid prxmatch pattern: pattern nesting limit exceeded: the pattern nests 251 levels deep, more than "
            "250");

  // Repetitions, classes and sequences are levels too: 249 groups around a
  // repeated class is 251 levels.
  auto repeated = prxmatch(state, text(join({std::string(249, '('), "[a]*", std::string(249, ')')})), text("a"));
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error().find("nests 251 levels"), std::string::npos) << repeated.error();
}

// A million '(' stops at the nesting check, and 11u << 20 = 11 MiB of literal text is past the 10
// MiB size limit. Both must fail with an error instead of exhausting the stack or memory.
TEST(PrxMatch, DeepOrLongPatternsFailWithoutExhaustingAnything) {
  ExecutionState state;
  auto deep = prxmatch(state, text(std::string(1'000'000, '(')), text("a"));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("nesting limit exceeded"), std::string::npos);

  auto long_pattern = prxmatch(state, text(std::string(11u << 20, 'a')), text("a"));
  ASSERT_FALSE(long_pattern.ok());
  EXPECT_NE(long_pattern.error().find("too large"), std::string::npos);
}

// A null pattern matches at character 1, and the number 125 is searched as "125", where '5' is
// character 3.
TEST(PrxMatch, ArgumentsConvertBeforeThePatternCompiles) {
  ExecutionState state;
  // A missing pattern is the empty expression; a number is searched as its text.
  auto missing = prxmatch(state, RuntimeValue::null(), text("abc"));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->as_number(), 1);
  auto numeric = prxmatch(state, text("/5/"), RuntimeValue::number(125));
  ASSERT_TRUE(numeric.ok()) << numeric.error();
  EXPECT_EQ(numeric->as_number(), 3);
  // The text's conversion error wins over the pattern's compile error.
  RawTime raw;
  // Only the value is set; the error text shows the unit as Second.
  raw.value = 5;
  auto raw_text = prxmatch(state, text("/(/"), RuntimeValue(ValueVariant(raw)));
  ASSERT_FALSE(raw_text.ok());
  // The subject fails to convert before the invalid pattern "/(/" is compiled.
  EXPECT_EQ(raw_text.error(), "raw time (value=5, unit=Second) cannot be converted to text");
}

// 20 patterns, 3 rounds, on one state. Each "/i$/" matches "x" followed by i at character 2; for
// example "/12$/" in "x12" gives 2.
TEST(PrxMatch, KeptPatternsGiveTheSameResults) {
  ExecutionState state;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {  // more patterns than are kept
      auto result = prxmatch(state, text(join({"/", std::to_string(i), "$/"})), text(join({"x", std::to_string(i)})));
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->as_number(), 2);
    }
  }
  // The two forms never share a compiled pattern.
  auto change = prxchange(state, text("s/a/b/"), RuntimeValue::number(0), text("a"));
  auto match = prxmatch(state, text("s/a/b/"), text("s/a/b/"));
  ASSERT_TRUE(change.ok() && match.ok());
  EXPECT_EQ(change->as_text(), "b");
  EXPECT_EQ(match->as_number(), 1);
}

// ---------------------------------------------------------------- prxchange

struct ChangeCase {
  // Suffix of the generated test name.
  const char* name;
  std::string pattern;
  // A RuntimeValue, so that cases can pass null or text as well as numbers.
  RuntimeValue times;
  std::string subject;
  // The whole expected text after the substitution.
  std::string result;
};

class PrxChangeResult : public testing::TestWithParam<ChangeCase> {};

TEST_P(PrxChangeResult, ReplacesMatches) {
  ExecutionState state;
  const ChangeCase& c = GetParam();
  // c.times is passed as a copy because the case is const.
  auto result = prxchange(state, text(c.pattern), c.times, text(c.subject));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->kind(), ValueKind::Text);
  EXPECT_EQ(result->as_text(), c.result);
}

// Shorthand for a numeric count in the table.
RuntimeValue n(double x) { return RuntimeValue::number(x); }

INSTANTIATE_TEST_SUITE_P(
    Table, PrxChangeResult,
    testing::Values(
        // Counts: rounds for a positive count, one pass otherwise.
        ChangeCase{"two_rounds", "s/a/b/", n(2), "aaa", "bba"}, ChangeCase{"all_for_zero", "s/a/b/", n(0), "aaa", "bbb"},
        ChangeCase{"all_for_negative", "s/a/b/", n(-1), "aaa", "bbb"},
        ChangeCase{"all_for_missing", "s/a/b/", RuntimeValue::null(), "aaa", "bbb"},
        ChangeCase{"count_truncated", "s/a/b/", n(1.9), "aaa", "baa"},
        ChangeCase{"count_as_text", "s/a/b/", text("2"), "aaa", "bba"},
        ChangeCase{"rounds_search_changed_text", "s/a/aa/", n(2), "a", "aaa"},
        ChangeCase{"one_pass_does_not", "s/a/aa/", n(0), "a", "aa"},
        ChangeCase{"no_match", "s/z/y/", n(0), "abc", "abc"},
        ChangeCase{"rounds_end_without_match", "s/a/b/", n(10), "xa", "xb"},
        ChangeCase{"empty_match_rounds", "s/x*/y/", n(3), "abc", "yyyabc"},
        // Groups and templates.
        ChangeCase{"swap_words", "s/(\\w+) (\\w+)/$2 $1/", n(0), "hello world", "world hello"},
        ChangeCase{"dollar_dollar", "s/a/$$/", n(0), "a", "$"},
        ChangeCase{"longest_reference_run", "s/(a)/$1a/", n(0), "xay", "xy"},
        ChangeCase{"braced_number", "s/(a)/${1}a/", n(0), "xay", "xaay"},
        ChangeCase{"whole_match", "s/b+/<$0>/", n(0), "abbc", "a<bb>c"},
        ChangeCase{"trailing_dollar", "s/a/b$/", n(0), "xay", "xb$y"},
        ChangeCase{"dollar_before_other", "s/a/$-/", n(0), "xay", "x$-y"},
        ChangeCase{"unclosed_brace", "s/(a)/${1/", n(0), "xay", "x${1y"},
        ChangeCase{"named", "s/(?<first>a)/[$first]/", n(0), "xay", "x[a]y"},
        ChangeCase{"named_braced", "s/(?P<first>a)/${first}1/", n(0), "xay", "xa1y"},
        ChangeCase{"unknown_group", "s/(a)/[$9][$nope]/", n(0), "xay", "x[][]y"},
        ChangeCase{"unset_optional_group", "s/(a)|(b)/[$2]/", n(0), "ab", "[][b]"},
        // Empty matches in one pass: each character boundary once, never
        // right after a match.
        ChangeCase{"empty_matches", "s/x*/-/", n(0), "abc", "-a-b-c-"},
        ChangeCase{"empty_matches_multibyte", "s/x*/-/", n(0), "äb", "-ä-b-"},
        ChangeCase{"empty_after_match", "s/a*/-/", n(0), "baaac", "-b-c-"},
        ChangeCase{"empty_text", "s/x*/-/", n(0), "", "-"},
        // Engine settings.
        ChangeCase{"leftmost_first", "s/a|ab/X/", n(0), "ab", "Xb"},
        ChangeCase{"unicode_case_insensitive", "s/É/e/i", n(0), "éÉ", "ee"},
        ChangeCase{"anchor_sees_context", "s/^a/b/", n(0), "aaa", "baa"},
        ChangeCase{"multi_line_anchor", "s/^a/b/m", n(0), "a\na", "b\nb"},
        // A round that changes nothing ends the rounds at once.
        ChangeCase{"unchanged_round", "s/a/a/", n(4.6e18), "aaa", "aaa"},
        ChangeCase{"unchanged_empty_round", "s/x*//", n(4.6e18), "", ""}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// One case in the table of prxchange parse and compile failures.
struct ChangeErrorCase {
  const char* name;
  std::string pattern;
  // The whole error text, compared exactly.
  std::string message;
};

class PrxChangeError : public testing::TestWithParam<ChangeErrorCase> {};

TEST_P(PrxChangeError, FailsWithText) {
  ExecutionState state;
  const ChangeErrorCase& c = GetParam();
  // Every case uses a count of 0 and the subject "a".
  auto result = prxchange(state, text(c.pattern), n(0), text("a"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrxChangeError,
    testing::Values(ChangeErrorCase{"upper_s", "S/a/b/", "prxchange pattern must start with s/"},
                    ChangeErrorCase{"no_s", "/a/b/", "prxchange pattern must start with s/"},
                    ChangeErrorCase{"no_replacement", "s/ab", "prxchange pattern is missing replacement separator"},
                    ChangeErrorCase{"no_closing", "s/a/b", "prxchange pattern is missing closing separator"},
                    ChangeErrorCase{"g_flag", "s/a/b/g", "Unsupported PRX flag: g"},
                    ChangeErrorCase{"extra_slash", "s/a/b/i/", "Unsupported PRX flag: /"},
                    ChangeErrorCase{"bad_expression", "s/(/x/", "Invalid prxchange pattern: missing ): ("}),
    [](const testing::TestParamInfo<ChangeErrorCase>& info) { return info.param.name; });

TEST(PrxChange, GrowingRoundsStopAtTheWorkLimit) {
  ExecutionState state;
  // Each round inserts one character before the text and searches it all
  // again; with this count it would never end.
  auto result = prxchange(state, text("s/x*/y/"), n(1e18), text("abc"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "prxchange() rounds would process more than 2147483648 bytes of text");
}

// 2100 copies of a 1 MiB match make 2100 MiB, past 2048 MiB = 2^31 bytes. The size is refused both
// for a single pass (0) and for one round (1).
TEST(PrxChange, ResultsPastTheSizeLimitFailBeforeTheyAreBuilt) {
  ExecutionState state;
  // One expansion of 2,100 copies of a 1 MiB match is past 2^31 bytes.
  const std::string pattern = join({"s/.+/", repeat("$0", 2100), "/"});
  for (double times : {0.0, 1.0}) {
    auto result = prxchange(state, text(pattern), n(times), text(std::string(1u << 20, 'a')));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "prxchange() result would exceed 2147483648 bytes");
  }
}

// "S/bad/" is itself an invalid pattern, but the count "many" fails to convert first, so the count
// is converted before the pattern is checked.
TEST(PrxChange, ArgumentsConvertInOrder) {
  ExecutionState state;
  auto bad_times = prxchange(state, text("S/bad/"), text("many"), text("a"));
  ASSERT_FALSE(bad_times.ok());
  EXPECT_EQ(bad_times.error(), "numeric value required, got 'many'");
}

}  // namespace
}  // namespace tarnvel
