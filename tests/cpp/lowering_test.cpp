// Lowering of read (not validated) typed programs into the runtime program:
// the checks that validation normally makes first, the narrowing of dataset
// options and WHERE= values, and the order in which failures are reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/lowering.h"
#include "runtime/statement_executor.h"
#include "runtime/execution_state.h"
#include "runtime/step_context.h"
#include "typed_ast/read_payload.h"
#include "typed_documents.h"

namespace tarnvel {
namespace {

using namespace testdoc;

// Reads the payload first and records a test failure if it does not parse, so every case below is
// known to reach lowering; the "unreadable" error then matches no expected message.
Result<RuntimeProgram> lower_text(const std::string& text) {
  auto typed = read_typed_payload(text);
  EXPECT_TRUE(typed.ok()) << (typed.ok() ? "" : typed.error());
  if (!typed.ok()) return fail("unreadable");
  return lower_program(typed.value());
}

// Folds success into the string "ok" so that passing and failing cases both compare against one
// expected string.
std::string lower_message(const std::string& text) {
  auto lowered = lower_text(text);
  return lowered.ok() ? "ok" : lowered.error();
}

// A JSON string literal of arbitrary text (kinds with control characters).
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Builds one statement whose kind and payload vary while the display text, span, origin and apply
// references stay fixed, so any failure comes from the kind, the payload or their pairing.
std::string statement_of_kind(const std::string& kind, const std::string& payload) {
  return "{\"kind\":" + json_string(kind) + ",\"payload\":" + payload +
         ",\"display_text\":\"\",\"span\":" + span() + ",\"origin\":null,\"apply_references\":[]}";
}

// An assignment of the numeric literal 1 to y. Several cases put this same payload under other
// kind strings to reach the kind check.
const std::string kAssignPayload =
    "{\"tag\":\"assign\",\"target\":" + name_target("y") + ",\"value\":" + literal("numeric", "\"1\"") + "}";

// With the defaults the IF has no THEN action and is not a THEN DO. A caller passes a raw JSON
// action to nest a statement inside it.
std::string if_payload(const std::string& then_action = "null", bool then_do = false) {
  return "{\"tag\":\"if\",\"condition\":" + literal("numeric", "\"1\"") + ",\"then_action\":" + then_action +
         ",\"is_subset\":false,\"is_then_do\":" + (then_do ? "true" : "false") + "}";
}

// Each part is raw JSON, so "null" leaves that part out and yields the partial loops that only
// unvalidated programs carry.
std::string do_payload(const std::string& loop_var, const std::string& start, const std::string& end) {
  return "{\"tag\":\"do\",\"loop_var\":" + loop_var + ",\"start\":" + start + ",\"end\":" + end + "}";
}

// A deferred statement. The cases below show that it lowers under any kind, even the empty one.
const std::string kDeferredPayload =
    "{\"tag\":\"deferred\",\"error_kind\":\"e\",\"native_cause\":\"c\",\"where_syntax_summary\":\"\",\"span\":" +
    span() + ",\"display_text\":\"\"}";

// A single comparison x = value, with the value spliced in as raw JSON so that nulls, arrays and
// objects can be tried too.
std::string where_options(const std::string& value) {
  return options("{\"kind\":\"comparison\",\"column\":\"x\",\"operator\":\"=\",\"value\":" + value + "}");
}

// Every option but FIRSTOBS and OBS is neutral, and both of those are raw JSON, so nulls and
// numbers past the i64 range reach lowering as written.
std::string window_options(const std::string& firstobs, const std::string& obs) {
  return "{\"in_var\":null,\"keep_vars\":[],\"drop_vars\":[],\"where_expr\":null,\"rename_map\":{},\"firstobs\":" +
         firstobs + ",\"obs\":" + obs + "}";
}

// A program without statements whose one output target OUT carries the given options.
std::string one_target(const std::string& opts) { return document({}, "[\"OUT\"]", "{\"OUT\":" + opts + "}"); }

// --- statement kinds ----------------------------------------------------------

struct KindCase {
  std::string name;
  std::string statement;
  std::string expected;
};

class LoweringKinds : public ::testing::TestWithParam<KindCase> {};

// Lowers a document holding only the case's statement and compares the outcome, "ok" or the error,
// with the expected text.
TEST_P(LoweringKinds, Message) { EXPECT_EQ(lower_message(document({GetParam().statement})), GetParam().expected); }

// The kind appears quoted and escaped in the message, so callers pass the already quoted and
// escaped form.
std::string mismatch(const std::string& quoted) { return "typed statement kind " + quoted + " does not match its payload"; }

INSTANTIATE_TEST_SUITE_P(
    Lowering, LoweringKinds,
    ::testing::Values(
        KindCase{"AssignUpper", statement_of_kind("ASSIGN", kAssignPayload), "ok"},
        KindCase{"AssignLower", statement_of_kind("assign", kAssignPayload), mismatch("\"assign\"")},
        KindCase{"ElseIfWithoutBlank", statement_of_kind("ELSEIF", if_payload()), mismatch("\"ELSEIF\"")},
        KindCase{"ElseIfTwoBlanks", statement_of_kind("ELSE  IF", if_payload()), mismatch("\"ELSE  IF\"")},
        KindCase{"ElseIf", statement_of_kind("ELSE IF", if_payload()), "ok"},
        KindCase{"IfAsElse", statement_of_kind("ELSE", if_payload()), mismatch("\"ELSE\"")},
        KindCase{"MergeSource", set_statement({}).replace(set_statement({}).find("SET"), 3, "MERGE"), "ok"},
        KindCase{"SetWithDataPayload", statement_of_kind("SET", "{\"tag\":\"data\",\"outputs\":[]}"), mismatch("\"SET\"")},
        KindCase{"DeferredUnderAnyKind", statement_of_kind("FOO", kDeferredPayload), "ok"},
        KindCase{"DeferredUnderEmptyKind", statement_of_kind("", kDeferredPayload), "ok"},
        KindCase{"QuotedEscapes", statement_of_kind("A\"B\\C\tD\r\n", kAssignPayload),
                 mismatch("\"A\\\"B\\\\C\\tD\\r\\n\"")},
        KindCase{"QuotedNul", statement_of_kind(std::string("A\0B", 3), kAssignPayload), mismatch("\"A\\0B\"")},
        KindCase{"QuotedControl", statement_of_kind("A\x01" "B\x7f", kAssignPayload), mismatch("\"A\\u{1}B\\u{7f}\"")},
        KindCase{"QuotedCombiningMark", statement_of_kind("E\xcc\x81", kAssignPayload), mismatch("\"E\\u{301}\"")},
        KindCase{"PlainUnicodeStands", statement_of_kind("\xc3\x89", kAssignPayload), mismatch("\"\xc3\x89\"")},
        KindCase{"InlineStatementKind",
                 statement_of_kind("IF", if_payload("{\"tag\":\"statement\",\"statement\":" +
                                                    statement_of_kind("Assign", kAssignPayload) + "}")),
                 mismatch("\"Assign\"")},
        KindCase{"ElseActionKind",
                 statement_of_kind("ELSE", "{\"tag\":\"else\",\"action\":{\"tag\":\"statement\",\"statement\":" +
                                               statement_of_kind("STOP", "{\"tag\":\"delete\"}") + "}}"),
                 mismatch("\"STOP\"")},
        KindCase{"NameListEntryNotAName",
                 statement_of_kind("KEEP", "{\"tag\":\"name_list\",\"names\":[" + name("a") + "," +
                                               literal("numeric", "\"1\"") + "]}"),
                 "name-list lowering requires typed name expressions"},
        KindCase{"NameListKindCheckedFirst",
                 statement_of_kind("Keep", "{\"tag\":\"name_list\",\"names\":[" + literal("numeric", "\"1\"") + "]}"),
                 mismatch("\"Keep\"")},
        KindCase{"PartialDoLowers",
                 statement_of_kind("DO", do_payload("\"i\"", "null", literal("numeric", "\"3\""))), "ok"}),
    [](const auto& info) { return info.param.name; });

// Statements are checked in order and lowering stops at the first failure: the second statement's
// kind x is reported, and y after it is never reached.
TEST(Lowering, FirstFailingStatementIsReported) {
  const std::string text = document({statement_of_kind("ASSIGN", kAssignPayload), statement_of_kind("x", kAssignPayload),
                                     statement_of_kind("y", kAssignPayload)});
  EXPECT_EQ(lower_message(text), mismatch("\"x\""));
}

// With no statements lowering succeeds, and output targets keep their given order and case, b
// before A, rather than being sorted.
TEST(Lowering, EmptyProgram) {
  auto lowered = lower_text(document({}, "[\"b\",\"A\"]"));
  ASSERT_TRUE(lowered.ok());
  EXPECT_TRUE(lowered.value().statements.empty());
  EXPECT_EQ(lowered.value().output_targets, (std::vector<std::string>{"b", "A"}));
  EXPECT_EQ(lowered.value().version, 1u);
}

// --- dataset options ------------------------------------------------------------

struct WindowCase {
  // FIRSTOBS and OBS as raw JSON; expected is "ok" or the whole error message.
  std::string name;
  std::string firstobs, obs;
  std::string expected;
};

class LoweringWindow : public ::testing::TestWithParam<WindowCase> {};

// The same values go through a target's options here and through a SET dataset reference below, so
// both paths must narrow alike.
TEST_P(LoweringWindow, TargetOptions) {
  EXPECT_EQ(lower_message(one_target(window_options(GetParam().firstobs, GetParam().obs))), GetParam().expected);
}

TEST_P(LoweringWindow, SetOptions) {
  const std::string text = document({set_statement({dataset_ref("a", window_options(GetParam().firstobs, GetParam().obs))})});
  EXPECT_EQ(lower_message(text), GetParam().expected);
}

// The i64 bounds are inclusive: zero, a negative OBS, the minimum and the maximum all pass, and
// 2^63, one past the maximum, fails for either option. When both are out of range FIRSTOBS is
// reported, so it is checked before OBS, and the error echoes the number as written, e.g.
// 18446744073709551615 for OBS.
INSTANTIATE_TEST_SUITE_P(
    Lowering, LoweringWindow,
    ::testing::Values(
        WindowCase{"ZeroAndNegative", "0", "-3", "ok"},
        WindowCase{"Minimum", "-9223372036854775808", "null", "ok"},
        WindowCase{"Maximum", "9223372036854775807", "9223372036854775807", "ok"},
        WindowCase{"FirstobsAbove", "9223372036854775808", "null",
                   "FIRSTOBS value 9223372036854775808 is outside the native i64 range"},
        WindowCase{"ObsAbove", "1", "18446744073709551615", "OBS value 18446744073709551615 is outside the native i64 range"},
        WindowCase{"FirstobsBeforeObs", "9223372036854775809", "9223372036854775810",
                   "FIRSTOBS value 9223372036854775809 is outside the native i64 range"}),
    [](const auto& info) { return info.param.name; });

// Lowering keeps the window values as given: FIRSTOBS 0 and OBS -3 are neither clamped nor
// rejected.
TEST(Lowering, WindowValuesAreKept) {
  auto lowered = lower_text(one_target(window_options("0", "-3")));
  ASSERT_TRUE(lowered.ok());
  const RuntimeDatasetOptions& options = lowered.value().effective_output_options.at("OUT");
  EXPECT_EQ(options.firstobs, std::optional<int64_t>(0));
  EXPECT_EQ(options.obs, std::optional<int64_t>(-3));
}

// Options are checked before statements, so the bad kind is never reported. Target b, listed first
// in both the target list and the options object, has the bad FIRSTOBS, yet the OBS failure on a
// is the one reported, so options are not visited in listed order.
TEST(Lowering, OptionFailuresComeBeforeStatementFailures) {
  const std::string text =
      document({statement_of_kind("bad", kAssignPayload)}, "[\"b\",\"a\"]",
               "{\"b\":" + window_options("9223372036854775808", "null") + ",\"a\":" +
                   window_options("null", "9223372036854775808") + "}");
  EXPECT_EQ(lower_message(text), "OBS value 9223372036854775808 is outside the native i64 range");
}

struct WhereValueCase {
  std::string name;
  std::string json;
  // With no kind, the case expects the "must be a JSON scalar" error instead of a lowered
  // comparison.
  std::optional<ValueKind> kind;  // none: the scalar message
};

class LoweringWhereValues : public ::testing::TestWithParam<WhereValueCase> {};

TEST_P(LoweringWhereValues, Kind) {
  auto lowered = lower_text(one_target(where_options(GetParam().json)));
  if (!GetParam().kind) {
    ASSERT_FALSE(lowered.ok());
    EXPECT_EQ(lowered.error(), "typed WHERE value must be a JSON scalar");
    return;
  }
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  const auto& where = lowered.value().effective_output_options.at("OUT").where_expr;
  ASSERT_TRUE(where.has_value());
  // The comparison node is taken from OUT's lowered WHERE, and only its value's kind is checked.
  EXPECT_EQ(std::get<WhereComparison>(where->node).value.kind(), *GetParam().kind);
}

// Numbers are narrowed by what they fit. An integer token within i64 becomes Integer, one above
// i64 up to 2^64 - 1 becomes Unsigned, and anything larger, or any token with a fraction or
// exponent such as 1e2, becomes a floating Number. Strings and booleans keep their kinds, while
// null, arrays and objects are all refused as non-scalars.
INSTANTIATE_TEST_SUITE_P(
    Lowering, LoweringWhereValues,
    ::testing::Values(WhereValueCase{"Float", "1.0", ValueKind::Number},
                      WhereValueCase{"Exponent", "1e2", ValueKind::Number},
                      WhereValueCase{"Integer", "1", ValueKind::Integer},
                      WhereValueCase{"Negative", "-5", ValueKind::Integer},
                      WhereValueCase{"LargestSigned", "9223372036854775807", ValueKind::Integer},
                      WhereValueCase{"AboveSigned", "9223372036854775808", ValueKind::Unsigned},
                      WhereValueCase{"LargestUnsigned", "18446744073709551615", ValueKind::Unsigned},
                      WhereValueCase{"BeyondUnsigned", "18446744073709551616", ValueKind::Number},
                      WhereValueCase{"String", "\"1\"", ValueKind::Text},
                      WhereValueCase{"Bool", "true", ValueKind::Bool},
                      WhereValueCase{"Null", "null", std::nullopt},
                      WhereValueCase{"Array", "[1]", std::nullopt},
                      WhereValueCase{"Object", "{\"a\":1}", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// An array value buried under NOT and AND fails the whole WHERE, and so the whole lowering, even
// though the sibling null test is valid.
TEST(Lowering, NestedWhereValueFailsTheWholeTree) {
  const std::string where =
      "{\"kind\":\"not\",\"operand\":{\"kind\":\"logical\",\"operator\":\"and\",\"operands\":[{\"kind\":\"null\","
      "\"column\":\"x\",\"negated\":false},{\"kind\":\"comparison\",\"column\":\"x\",\"operator\":\"=\",\"value\":[]}]}}";
  EXPECT_EQ(lower_message(one_target(options(where))), "typed WHERE value must be a JSON scalar");
}

// --- executor refusals that only unvalidated programs reach -----------------------

std::string run_statements(const std::string& text) {
  // Lowering errors carry a "lowering: " prefix so that they cannot pass for executor errors.
  auto lowered = lower_text(text);
  if (!lowered.ok()) return "lowering: " + lowered.error();
  // Each run starts from a fresh execution state and step context.
  ExecutionState state;
  StepContext context;
  auto outcome = execute_statements(lowered.value().statements, state, context);
  return outcome.ok() ? "ok" : outcome.error();
}

// END closes a DO, so the loop cases get past block matching to the loop specification check.
const std::string kEnd = statement_of_kind("END", "{\"tag\":\"end\"}");
const std::string kOne = literal("numeric", "\"1\"");

// Each payload leaves out a part the validator would demand: the start and end, the loop variable,
// or the end.
TEST(StatementExecutor, PartialLoopSpecifications) {
  for (const std::string& payload : {do_payload("\"i\"", "null", "null"), do_payload("null", kOne, kOne),
                                     do_payload("\"i\"", kOne, "null")}) {
    // At top level the executor refuses the partial loop itself. Nested as the action of an IF
    // THEN DO, it fails with the action message instead.
    EXPECT_EQ(run_statements(document({statement_of_kind("DO", payload), kEnd})), "invalid typed DO loop specification");
    const std::string action = "{\"tag\":\"statement\",\"statement\":" + statement_of_kind("DO", payload) + "}";
    EXPECT_EQ(run_statements(document({statement_of_kind("IF", if_payload(action, true)), kEnd})),
              "invalid typed DO action");
  }
}

// Without an END, the missing-END error is reported rather than the specification error, so block
// matching runs before the loop specification is examined.
TEST(StatementExecutor, LoopSpecificationNeedsItsEndFirst) {
  EXPECT_EQ(run_statements(document({statement_of_kind("DO", do_payload("\"i\"", "null", "null"))})),
            "DO statement missing matching END");
}

}  // namespace
}  // namespace tarnvel
