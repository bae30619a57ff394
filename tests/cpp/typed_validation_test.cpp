// parse_typed_payload: the version and output-target checks, the order of
// the walk and the path-qualified validation messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typed_ast/parse_payload.h"
#include "typed_documents.h"

namespace tarnvel {
namespace {

using namespace testdoc;

// Collapses a parse result into one string, "ok" on success and the error text otherwise, so each
// case below can state its expectation as a single string comparison.
std::string parse_message(const std::string& text) {
  auto result = parse_typed_payload(text);
  return result.ok() ? "ok" : result.error();
}

// Worked cases for normalize_output_target. "  work.Sales  " is trimmed, upper-cased and loses one
// leading "WORK." to give "SALES". "WORK.WORK.X" keeps "WORK.X", so only one prefix is stripped.
// "WORKSHOP" has no dot and is kept. "WORK. X" gives " X", so trimming happens before the prefix
// is removed and not again after. Interior spaces survive ("a b"). Upper-casing uses full
// mappings, so sharp s becomes "SS".
TEST(NormalizeOutputTarget, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  work.Sales  ", "SALES"},
      {"WORK.", ""},
      {"WORKSHOP", "WORKSHOP"},
      {"WORK.WORK.X", "WORK.X"},
      {"WORK. X", " X"},
      {" \t\xE3\x80\x80 ", ""},           // only white space, U+3000 included
      {"\xC2\xA0out\xE2\x80\xA8", "OUT"},  // Unicode white space trimmed
      {"stra\xC3\x9F" "e", "STRASSE"},
      {"a b", "A B"},
  };
  // Streaming the raw name labels a failing row, because several inputs differ only in invisible
  // white space.
  for (const auto& [name, normalized] : cases) EXPECT_EQ(normalize_output_target(name), normalized) << name;
}

// One row of the parameterised suite: an input document and the exact first message expected from
// it.
struct ParseCase {
  std::string name;
  std::string text;
  // Either "ok" or the full error text, including its path prefix.
  std::string message;
};

// Empty fixture; TEST_P and INSTANTIATE_TEST_SUITE_P need a TestWithParam type to attach to.
class ParseTypedPayload : public ::testing::TestWithParam<ParseCase> {};

// Only the first error is compared, so rows whose input breaks several rules fix the order in
// which the parser checks things.
TEST_P(ParseTypedPayload, FirstFailure) { EXPECT_EQ(parse_message(GetParam().text), GetParam().message); }

// Builds the document by hand instead of with document(), so the version can be something other
// than 1. targets and opts are raw JSON spliced in verbatim.
std::string version_doc(int version, const std::string& targets, const std::string& opts) {
  return "{\"version\":" + std::to_string(version) + ",\"output_targets\":" + targets +
         ",\"default_target\":null,\"suppress_implicit_output\":false,\"effective_output_options\":" + opts +
         ",\"statements\":[]}";
}

// value is raw JSON text. The rows below expect 0, false, "" and -2.5 to pass and null, [1], []
// and {} to fail the scalar check.
std::string comparison(const std::string& value) {
  return "{\"kind\":\"comparison\",\"column\":\"A\",\"operator\":\">=\",\"value\":" + value + "}";
}

// Expected by the rows to trip the 1-based line/column check.
const std::string kBadLineSpan = span(0, 1, 0, 1);
// Expected by the rows to trip the end-before-start check and not the line check.
const std::string kBackwardsSpan = span(5, 4, 1, 1);

// index is a raw JSON expression. The name, delimiter and span are fixed, so an error found under
// .index can only come from the expression passed in.
std::string element_target(const std::string& index) {
  return "{\"tag\":\"array_element\",\"name\":\"ARR\",\"delimiter\":\"(\",\"index\":" + index + ",\"span\":" + span() +
         "}";
}

// names are raw JSON expressions, so non-name entries such as literals can be mixed in to test the
// name-variant rule.
std::string keep_statement(const std::vector<std::string>& names) {
  return statement("KEEP", "{\"tag\":\"name_list\",\"names\":[" + join(names) + "]}");
}

// All three arguments are raw JSON, so "null" can be passed per field. The rows expect all three
// present, or all three null, to pass, and any mix to fail.
std::string do_statement(const std::string& loop_var, const std::string& start, const std::string& end) {
  return statement("DO", "{\"tag\":\"do\",\"loop_var\":" + loop_var + ",\"start\":" + start + ",\"end\":" + end + "}");
}

// Accepts any number of parts so the rows can check the at-least-two rule with zero and one part.
std::string concat(const std::vector<std::string>& parts) {
  return "{\"tag\":\"concat\",\"span\":" + span() + ",\"origin\":null,\"parts\":[" + join(parts) + "]}";
}

// then_action is raw JSON. Passing another if_statement inside an inline-statement wrapper builds
// nesting of any depth.
std::string if_statement(const std::string& then_action) {
  return statement("IF", "{\"tag\":\"if\",\"condition\":" + name("C") + ",\"then_action\":" + then_action +
                             ",\"is_subset\":false,\"is_then_do\":false}");
}

// Only the span varies, so a row can check that deferred payloads still have their span validated.
std::string deferred_payload(const std::string& sp) {
  return "{\"tag\":\"deferred\",\"error_kind\":\"k\",\"native_cause\":\"c\",\"where_syntax_summary\":\"w\",\"span\":" +
         sp + ",\"display_text\":\"d\"}";
}

// Both spans are parameters so the rows can break either one and see which member the error path
// names.
std::string apply_ref(const std::string& call, const std::string& owner) {
  return "{\"target\":\"f\",\"call_span\":" + call + ",\"owner_span\":" + owner + "}";
}

// Rows whose input breaks two rules show the walk order. Version comes before targets. Option sets
// are visited by key, so "A" is reported before "B" although "B" comes first in the text, and
// before statements. Within a statement the span comes before the kind. The kind check still
// applies to deferred payloads. A SUM target's variant is checked before its increment, and list
// items are checked in index order. DATA outputs and OUTPUT targets appear in paths as payload[i],
// with no member name.
std::vector<ParseCase> parse_cases() {
  // A minimal valid statement, used as filler so a failing statement sits at a known index, e.g.
  // statements[2] in LowerCaseKind.
  const std::string run = statement("RUN", "{\"tag\":\"run\"}");
  // A RUN whose statement-level span breaks the 1-based rule. In OptionSetBeforeStatement it
  // proves the option error is reported first.
  const std::string bad_stmt = statement("RUN", "{\"tag\":\"run\"}", kBadLineSpan);
  // Default span, assumed valid, since rows using it expect "ok" or an error elsewhere.
  const std::string s = span();
  // In the three duplicate rows, the key reported is the one that sorts later byte-wise: "OUT" <
  // "Out" < "WORK.OUT" < "out", so {"WORK.OUT","Out"} reports "WORK.OUT" and {"out","OUT"} reports
  // "out". Keys and kinds are quoted with JSON-style escapes in messages, so A"B prints as "A\"B".
  return {
      // Version and output targets.
      {"Version2BeforeTargets", version_doc(2, "[\"A\"]", "{}"), "unsupported typed payload version 2; expected 1"},
      {"TargetsNormalisedAlike", document({}, "[\"out\",\"WORK.OUT\"]", "{\"OUT\":" + options() + "}"), "ok"},
      {"NoTargetsNoOptions", document({}, "[]", "{}"), "ok"},
      {"TargetWithoutOptions", document({}, "[\"OUT\"]", "{}"),
       "normalized output option keys must match normalized output targets"},
      {"OptionsWithoutTarget", document({}, "[]", "{\"OUT\":" + options() + "}"),
       "normalized output option keys must match normalized output targets"},
      {"DuplicateQuotesLaterKey", document({}, "[\"OUT\"]", "{\"WORK.OUT\":" + options() + ",\"Out\":" + options() + "}"),
       "effective output option keys contain a normalized duplicate: \"WORK.OUT\""},
      {"DuplicateUpperBeforeLower", document({}, "[\"OUT\"]", "{\"out\":" + options() + ",\"OUT\":" + options() + "}"),
       "effective output option keys contain a normalized duplicate: \"out\""},
      {"DuplicateKeyEscaped",
       document({}, "[\"A\\\"B\"]", "{\"A\\\"B\":" + options() + ",\"a\\\"b\":" + options() + "}"),
       "effective output option keys contain a normalized duplicate: \"a\\\"b\""},
      // Walk order: option sets (in key order) before statements.
      {"OptionSetBeforeStatement",
       document({bad_stmt}, "[\"B\",\"A\"]",
                "{\"B\":" + options(comparison("null")) + ",\"A\":" + options(comparison("[1]")) + "}"),
       "effective_output_options[\"A\"].where_expr.value must be a JSON scalar"},
      {"KeyEscapedInPath",
       document({}, "[\"A\\\"B\"]", "{\"A\\\"B\":" + options("{\"kind\":\"not\",\"operand\":" + comparison("null") + "}") + "}"),
       "effective_output_options[\"A\\\"B\"].where_expr.operand.value must be a JSON scalar"},
      {"ScalarComparisonValuesPass",
       document({}, "[\"OUT\"]",
                "{\"OUT\":" +
                    options("{\"kind\":\"logical\",\"operator\":\"and\",\"operands\":[" + comparison("0") + "," +
                            comparison("false") + "," + comparison("\"\"") + "," + comparison("-2.5") + "]}") +
                    "}"),
       "ok"},
      {"ObjectComparisonValue", document({}, "[\"OUT\"]", "{\"OUT\":" + options(comparison("{}")) + "}"),
       "effective_output_options[\"OUT\"].where_expr.value must be a JSON scalar"},
      {"EmptyLogical",
       document({set_statement({dataset_ref("a", options("{\"kind\":\"logical\",\"operator\":\"or\",\"operands\":[]}"))})}),
       "statements[0].payload.refs[0].options.where_expr.operands must not be empty for a logical WHERE expression"},
      // Spans.
      {"SpanTestsInOrder", document({statement("RUN", "{\"tag\":\"run\"}", span(10, 9, 0, 1))}),
       "statements[0].span.end must not precede statements[0].span.start"},
      {"SpanLineZero", document({run, bad_stmt}), "statements[1].span.line and statements[1].span.column are 1-based"},
      {"SpanEndLineZero",
       document({statement("RUN", "{\"tag\":\"run\"}",
                           "{\"start\":0,\"end\":1,\"line\":1,\"column\":1,\"end_line\":0,\"end_column\":null,"
                           "\"source_id\":\"s\"}")}),
       "statements[0].span.end_line and statements[0].span.end_column are 1-based"},
      {"StatementOrigin",
       document({"{\"kind\":\"RUN\",\"payload\":{\"tag\":\"run\"},\"display_text\":\"\",\"span\":" + s +
                 ",\"origin\":" + kBackwardsSpan + ",\"apply_references\":[]}"}),
       "statements[0].origin.end must not precede statements[0].origin.start"},
      {"StatementApplyReference",
       document({"{\"kind\":\"RUN\",\"payload\":{\"tag\":\"run\"},\"display_text\":\"\",\"span\":" + s +
                 ",\"origin\":null,\"apply_references\":[" + apply_ref(s, s) + "," + apply_ref(s, kBadLineSpan) +
                 "]}"}),
       "statements[0].apply_references[1].owner_span.line and statements[0].apply_references[1].owner_span.column "
       "are 1-based"},
      // Keywords and payload tags.
      {"LowerCaseKind", document({run, run, statement("set", "{\"tag\":\"run\"}")}),
       "statements[2].kind has unknown statement kind \"set\""},
      {"ElseIfTwoSpaces", document({statement("ELSE  IF", "{\"tag\":\"run\"}")}),
       "statements[0].kind has unknown statement kind \"ELSE  IF\""},
      {"KindEscaped", document({statement("A\\\"B", "{\"tag\":\"run\"}")}),
       "statements[0].kind has unknown statement kind \"A\\\"B\""},
      {"IfWithWherePayload",
       document({run, run, run, statement("IF", "{\"tag\":\"where\",\"condition\":" + name("A") + "}")}),
       "statements[3].payload.tag is \"where\"; statement kind \"IF\" requires \"if\""},
      {"KeepWithRenamePayload", document({statement("KEEP", "{\"tag\":\"rename\",\"rename_map\":{}}")}),
       "statements[0].payload.tag is \"rename\"; statement kind \"KEEP\" requires \"name_list\""},
      {"ElseIfTakesIf",
       document({statement("ELSE IF", "{\"tag\":\"if\",\"condition\":" + name("A") +
                                          ",\"then_action\":null,\"is_subset\":true,\"is_then_do\":false}")}),
       "ok"},
      {"DeferredUnderAnyKeyword", document({statement("SET", deferred_payload(s)), statement("RUN", deferred_payload(s))}),
       "ok"},
      {"DeferredSpanValidated", document({statement("SET", deferred_payload(kBackwardsSpan))}),
       "statements[0].payload.span.end must not precede statements[0].payload.span.start"},
      {"DeferredUnderUnknownKind", document({statement("FOO", deferred_payload(s))}),
       "statements[0].kind has unknown statement kind \"FOO\""},
      {"SpanBeforeKind", document({statement("FOO", "{\"tag\":\"run\"}", kBadLineSpan)}),
       "statements[0].span.line and statements[0].span.column are 1-based"},
      // Payloads.
      {"SumElementTargetBadIndexSpan",
       document({statement("SUM", "{\"tag\":\"sum\",\"target\":" + element_target(name("I", kBadLineSpan)) +
                                      ",\"increment\":" + name("X") + "}")}),
       "statements[0].payload.target.index.span.line and statements[0].payload.target.index.span.column are 1-based"},
      {"SumElementTarget",
       document({statement("SUM", "{\"tag\":\"sum\",\"target\":" + element_target(name("I")) +
                                      ",\"increment\":" + name("X", kBadLineSpan) + "}")}),
       "statements[0].payload.target must use the name variant for SUM"},
      {"KeepNonName", document({keep_statement({name("A"), literal("string", "\"'x'\""), name("B")})}),
       "statements[0].payload.names[1] must use the name expression variant"},
      {"KeepNameValidatedFirst", document({keep_statement({name("A", kBadLineSpan), literal("string", "\"'x'\"")})}),
       "statements[0].payload.names[0].span.line and statements[0].payload.names[0].span.column are 1-based"},
      {"DoHalfGiven", document({do_statement("\"I\"", "null", "null")}),
       "statements[0].payload DO loop variable and bounds must be all present or all null"},
      {"DoAllNull", document({do_statement("null", "null", "null")}), "ok"},
      {"DoBoundsValidated", document({do_statement("\"I\"", name("A"), name("B", kBackwardsSpan))}),
       "statements[0].payload.end.span.end must not precede statements[0].payload.end.span.start"},
      {"ConcatOnePart", document({assign_statement(name_target("X"), concat({name("A")}))}),
       "statements[0].payload.value.parts must contain at least two expressions"},
      {"ConcatNoPart", document({assign_statement(name_target("X"), concat({}))}),
       "statements[0].payload.value.parts must contain at least two expressions"},
      {"ConcatPartsValidated", document({assign_statement(name_target("X"), concat({name("A"), name("B", kBadLineSpan)}))}),
       "statements[0].payload.value.parts[1].span.line and statements[0].payload.value.parts[1].span.column are "
       "1-based"},
      {"AssignTargetSpan",
       document({assign_statement("{\"tag\":\"name\",\"name\":\"X\",\"span\":" + kBadLineSpan + "}", name("A"))}),
       "statements[0].payload.target.span.line and statements[0].payload.target.span.column are 1-based"},
      {"ArraySubscriptIndex",
       document({assign_statement(name_target("X"),
                                  "{\"tag\":\"subscript\",\"span\":" + s + ",\"origin\":null,\"base\":" + name("ARR") +
                                      ",\"index\":" + name("I", kBackwardsSpan) + "}")}),
       "statements[0].payload.value.index.span.end must not precede statements[0].payload.value.index.span.start"},
      {"ExpressionOrigin",
       document({where_statement("{\"tag\":\"name\",\"span\":" + s + ",\"origin\":" + kBadLineSpan + ",\"name\":\"A\"}")}),
       "statements[0].payload.condition.origin.line and statements[0].payload.condition.origin.column are 1-based"},
      {"CallArgument",
       document({where_statement("{\"tag\":\"call\",\"span\":" + s + ",\"origin\":null,\"name\":\"f\",\"arguments\":[" +
                                 name("A") + "," + unary("-", name("B", kBadLineSpan)) + "]}")}),
       "statements[0].payload.condition.arguments[1].operand.span.line and "
       "statements[0].payload.condition.arguments[1].operand.span.column are 1-based"},
      {"DeferredExpressionApplyReference",
       document({where_statement("{\"tag\":\"deferred\",\"span\":" + s +
                                 ",\"origin\":null,\"error_kind\":\"k\",\"native_cause\":\"c\",\"where_syntax_summary\":"
                                 "\"w\",\"display_text\":\"d\",\"apply_references\":[" +
                                 apply_ref(kBackwardsSpan, s) + "]}")}),
       "statements[0].payload.condition.apply_references[0].call_span.end must not precede "
       "statements[0].payload.condition.apply_references[0].call_span.start"},
      {"NestedIfInlineStatement",
       document({run, if_statement("{\"tag\":\"statement\",\"statement\":" +
                                   if_statement("{\"tag\":\"statement\",\"statement\":" +
                                                assign_statement(element_target(name("I", kBadLineSpan)), name("V")) +
                                                "}") +
                                   "}")}),
       "statements[1].payload.then_action.statement.payload.then_action.statement.payload.target.index.span.line and "
       "statements[1].payload.then_action.statement.payload.then_action.statement.payload.target.index.span.column "
       "are 1-based"},
      {"ElseDeferredAction",
       document({statement("ELSE", "{\"tag\":\"else\",\"action\":{\"tag\":\"deferred\",\"error_kind\":\"k\","
                                   "\"native_cause\":\"c\",\"where_syntax_summary\":\"w\",\"span\":" +
                                       kBadLineSpan + ",\"display_text\":\"d\"}}")}),
       "statements[0].payload.action.span.line and statements[0].payload.action.span.column are 1-based"},
      {"SetOptionWhere",
       document({run, set_statement({dataset_ref("a"), dataset_ref("b", options(comparison("null")))})}),
       "statements[1].payload.refs[1].options.where_expr.value must be a JSON scalar"},
      {"DataPathHasNoMember",
       document({statement("DATA", "{\"tag\":\"data\",\"outputs\":[{\"name\":\"o\",\"options\":" + options() +
                                       ",\"span\":" + kBadLineSpan + "}]}")}),
       "statements[0].payload[0].span.line and statements[0].payload[0].span.column are 1-based"},
      {"OutputPathHasNoMember",
       document({statement("OUTPUT", "{\"tag\":\"output\",\"targets\":[" + dataset_ref("o", options(comparison("[]"))) +
                                         "]}")}),
       "statements[0].payload[0].options.where_expr.value must be a JSON scalar"},
      {"ArrayPayloadSpan",
       document({statement("ARRAY", "{\"tag\":\"array\",\"array_name\":\"A\",\"variables\":[\"X\"],\"span\":" +
                                        kBadLineSpan + ",\"declared_size\":1,\"wildcard_size\":false,"
                                                       "\"character_array\":false}")}),
       "statements[0].payload.span.line and statements[0].payload.span.column are 1-based"},
  };
}

// The lambda turns each row's name into the test suffix, so failures read as
// Typed/ParseTypedPayload.FirstFailure/<name>.
INSTANTIATE_TEST_SUITE_P(Typed, ParseTypedPayload, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return info.param.name; });

// Parses one document holding a statement of every kind and checks each comes back with the
// expected payload tag. Several payloads use array form (MERGE, ARRAY, STOP) or a numeric tag, and
// the test expects those to read the same as object form.
TEST(ParseTypedPayload, EveryStatementKindReadsAndValidates) {
  const std::string s = span();
  // Holds the options object and also the closing brace of the enclosing source payload, which is
  // why the SET entry's own text ends without one.
  const std::string src_options = ",\"options\":{\"indsname_var\":\"SRC\",\"end_var\":\"EOF\"}}";
  struct Kind {
    std::string kind;
    std::string payload;
    // Expected result of payload.tag(). LABEL appears twice, and its deferred payload must give
    // Deferred, not Label.
    TypedPayloadTag tag;
  };
  // Order matters: the indices read below (1 for SET, 13 for IF, 17 for ARRAY) count positions in
  // this list.
  const std::vector<Kind> kinds = {
      {"DATA", "{\"tag\":\"data\",\"outputs\":[" + dataset_ref("out") + "]}", TypedPayloadTag::Data},
      {"SET", "{\"tag\":\"source\",\"refs\":[" + dataset_ref("in") + "]" + src_options, TypedPayloadTag::Source},
      {"MERGE", "[\"source\",[],{\"indsname_var\":null,\"end_var\":null}]", TypedPayloadTag::Source},
      {"WHERE", "{\"tag\":\"where\",\"condition\":" + name("A") + "}", TypedPayloadTag::Where},
      {"ASSIGN", "{\"tag\":\"assign\",\"target\":" + element_target(literal("numeric", "\"1\"")) +
                     ",\"value\":" + literal("string", "\"'x'\"") + "}",
       TypedPayloadTag::Assign},
      {"SUM", "{\"tag\":\"sum\",\"target\":" + name_target("T") + ",\"increment\":" + name("X") + "}",
       TypedPayloadTag::Sum},
      {"KEEP", "{\"tag\":\"name_list\",\"names\":[]}", TypedPayloadTag::NameList},
      {"DROP", "{\"tag\":\"name_list\",\"names\":[" + name("A") + "]}", TypedPayloadTag::NameList},
      {"RETAIN", "{\"tag\":\"name_list\",\"names\":[" + name("A") + "]}", TypedPayloadTag::NameList},
      {"BY", "{\"tag\":\"name_list\",\"names\":[" + name("A") + "]}", TypedPayloadTag::NameList},
      {"LABEL", "{\"tag\":\"label\"}", TypedPayloadTag::Label},
      {"RENAME", "{\"tag\":\"rename\",\"rename_map\":{\"a\":\"b\"}}", TypedPayloadTag::Rename},
      {"OUTPUT", "{\"tag\":\"output\",\"targets\":[]}", TypedPayloadTag::Output},
      {"IF", "{\"tag\":\"if\",\"condition\":" + name("A") + ",\"then_action\":{\"tag\":\"statement\",\"statement\":" +
                 statement("ELSE", "{\"tag\":\"else\",\"action\":{\"tag\":0,\"statement\":" + statement("STOP", "[14]") +
                                      "}}") +
                 "},\"is_subset\":false,\"is_then_do\":true}",
       TypedPayloadTag::If},
      {"ELSE IF", "{\"tag\":\"if\",\"condition\":" + name("A") + ",\"then_action\":null,\"is_subset\":false,\"is_then_do\":false}",
       TypedPayloadTag::If},
      {"ELSE", "{\"tag\":\"else\",\"action\":null}", TypedPayloadTag::Else},
      {"DO", "{\"tag\":\"do\",\"loop_var\":\"I\",\"start\":" + name("A") + ",\"end\":" + name("B") + "}",
       TypedPayloadTag::Do},
      {"ARRAY", "[\"array\",\"A\",[\"X\",\"Y\"]," + s + ",null,true,false]", TypedPayloadTag::Array},
      {"DELETE", "{\"tag\":\"delete\"}", TypedPayloadTag::Delete},
      {"STOP", "[\"stop\"]", TypedPayloadTag::Stop},
      {"END", "{\"tag\":\"end\"}", TypedPayloadTag::End},
      {"RUN", "{\"tag\":\"run\"}", TypedPayloadTag::Run},
      {"SKIPPED", "{\"tag\":\"skipped\"}", TypedPayloadTag::Skipped},
      {"LABEL", deferred_payload(s), TypedPayloadTag::Deferred},
  };
  // Each entry is wrapped by statement() with its default span, so only the kind and payload
  // differ between entries.
  std::vector<std::string> statements;
  for (const Kind& k : kinds) statements.push_back(statement(k.kind, k.payload));
  auto result = parse_typed_payload(document(statements));
  // ASSERT instead of EXPECT stops the test before the dereferences below can run on a failed
  // result.
  ASSERT_TRUE(result.ok()) << result.error();
  // Guards the index loop: without equal sizes, statements[i] could run past the parsed list.
  ASSERT_EQ(result->statements.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(result->statements[i].kind, kinds[i].kind);
    // Labelled with the kind because tag mismatches alone would not say which entry failed.
    EXPECT_EQ(result->statements[i].payload.tag(), kinds[i].tag) << kinds[i].kind;
  }
  // std::get throws bad_variant_access if the SET payload was read as some other alternative, so
  // this also checks the variant chosen.
  const auto& source = std::get<TypedSourcePayload>(result->statements[1].payload.node);
  EXPECT_EQ(source.options.indsname_var, std::optional<std::string>("SRC"));
  // The IF entry nests an ELSE whose action wraps a STOP; the next lines walk down that chain.
  const auto& branch = std::get<TypedIfPayload>(result->statements[13].payload.node);
  EXPECT_TRUE(branch.is_then_do);
  const TypedStatement& nested_else = *std::get<TypedInlineStatement>(branch.then_action->node).statement;
  const auto& nested_action = std::get<TypedElsePayload>(nested_else.payload.node).action;
  EXPECT_EQ(std::get<TypedInlineStatement>(nested_action->node).statement->payload.tag(), TypedPayloadTag::Stop);
  // The array-form ARRAY entry lists its values in the same order as the object form used in
  // ArrayPayloadSpan: name, variables, span, declared size, wildcard flag, character flag.
  const auto& array = std::get<TypedArrayPayload>(result->statements[17].payload.node);
  EXPECT_EQ(array.variables, (std::vector<std::string>{"X", "Y"}));
  // true is the fifth element of the array form, so this checks that positions map to the right
  // fields.
  EXPECT_TRUE(array.wildcard_size);

  // Copies are deep: the copy keeps its nested statement when the original goes.
  TypedStatement copy = result->statements[13];
  // Overwriting result with a failure destroys the parsed statements, so the reads below depend
  // only on what the copy holds itself.
  result = fail("released");
  const auto& copied = std::get<TypedIfPayload>(copy.payload.node);
  // Reaches through the copied then_action to its inline statement. It must still be the ELSE
  // built in the kinds list.
  EXPECT_EQ(std::get<TypedInlineStatement>(copied.then_action->node).statement->kind, "ELSE");
}

TEST(ParseTypedPayload, ReaderMessagePassesUnchanged) {
  // Empty input fails in the JSON reader itself. The message is expected verbatim, with no path
  // prefix added.
  EXPECT_EQ(parse_message(""), "EOF while parsing a value at line 1 column 0");
}

// " work.Out " and "out" both normalize to OUT, so the keys match and parsing succeeds.
// Normalization is used only for matching: the result keeps both strings exactly as written.
TEST(ParseTypedPayload, ReturnsNamesAsWritten) {
  auto result = parse_typed_payload(document({}, "[\" work.Out \"]", "{\"out\":" + options() + "}"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->output_targets.at(0), " work.Out ");
  // begin() is safe because the single option key must be present once parsing succeeded.
  EXPECT_EQ(result->effective_output_options.begin()->first, "out");
}

}  // namespace
}  // namespace tarnvel
