// The typed program reader: messages, positions, nesting, number classes,
// tag regimes and record forms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "typed_ast/json_value.h"
#include "typed_ast/quoted_text.h"
#include "typed_ast/read_payload.h"
#include "typed_ast/reader_error.h"
#include "typed_documents.h"

namespace tarnvel {
namespace {

using namespace testdoc;

// Collapses a read to "ok" or its full error text; error texts end in the reader's " at line L
// column C" position, which the expectations include.
std::string read_message(const std::string& text) {
  auto result = read_typed_payload(text);
  return result.ok() ? "ok" : result.error();
}

// The position just after the first (or last) occurrence of `marker`.
size_t after(const std::string& text, const std::string& marker, bool last = false) {
  // The result is the byte offset just past the marker; with last set the final occurrence is
  // used, for markers such as a repeated key whose second copy is the one reported.
  const size_t at = last ? text.rfind(marker) : text.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return at + marker.size();
}

// Unknown-field messages list the root record's six fields in this order, which is also the order
// of the root's array form.
const std::string kRootFieldList =
    "one of `version`, `output_targets`, `default_target`, `suppress_implicit_output`, "
    "`effective_output_options`, `statements`";
// The nineteen payload tags in variant order; an integer tag is read as a position in this list,
// so 10 selects else and 19 is out of range.
const std::string kPayloadTagList =
    "one of `data`, `source`, `where`, `assign`, `sum`, `name_list`, `label`, `rename`, `output`, `if`, "
    "`else`, `do`, `array`, `delete`, `stop`, `end`, `run`, `skipped`, `deferred`";

// --- Literal positions --------------------------------------------------

struct LiteralCase {
  // The whole document text, and the full expected message with its position already written out.
  std::string text;
  std::string expected;
};

class ReaderLiteralPositions : public ::testing::TestWithParam<LiteralCase> {};

// Each row's expected text already includes the position, so the comparison is exact.
TEST_P(ReaderLiteralPositions, MessageAndPosition) {
  EXPECT_EQ(read_message(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderLiteralPositions,
    ::testing::Values(
        LiteralCase{"", "EOF while parsing a value at line 1 column 0"},
        LiteralCase{"  ", "EOF while parsing a value at line 1 column 2"},
        LiteralCase{"\n", "EOF while parsing a value at line 2 column 0"},
        LiteralCase{"5", "invalid type: integer `5`, expected struct TypedAstPayload at line 1 column 1"},
        LiteralCase{"{}", "missing field `version` at line 1 column 2"},
        LiteralCase{"{\"version\":1}", "missing field `output_targets` at line 1 column 13"},
        LiteralCase{"{\"versionx\":1}", "unknown field `versionx`, expected " + kRootFieldList + " at line 1 column 11"},
        LiteralCase{"{\"version\":1,\"version\":1}", "duplicate field `version` at line 1 column 22"},
        LiteralCase{"{\"version\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        LiteralCase{"{\"version\": 1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
        LiteralCase{"{\"version\": 1, \"abcde\": 1}",
                    "unknown field `abcde`, expected " + kRootFieldList + " at line 1 column 22"},
        LiteralCase{"{\n  \"version\": 1,\n  \"x\": 2\n}",
                    "unknown field `x`, expected " + kRootFieldList + " at line 3 column 5"},
        LiteralCase{"{\"version\":1,\"version\"  :1}", "duplicate field `version` at line 1 column 24"},
        LiteralCase{"[1,[],null,false,{}]",
                    "invalid length 5, expected struct TypedAstPayload with 6 elements at line 1 column 20"}));

// --- Marker positions ---------------------------------------------------

struct MarkerCase {
  // Used as the instance name by the generator at instantiation, so each must be a distinct
  // identifier.
  std::string name;
  std::string text;
  std::string message;
  std::string marker;  // the position is just after it; empty: the end of the text
  // When set, the marker's last occurrence is taken instead of its first.
  bool last = false;
};

class ReaderMessages : public ::testing::TestWithParam<MarkerCase> {};

// Cases give an offset found from a marker rather than a line and column; position_suffix renders
// that offset as the reader does, so the expected text is the message followed by that suffix.
TEST_P(ReaderMessages, MessageAndPosition) {
  const MarkerCase& c = GetParam();
  const size_t offset = c.marker.empty() ? c.text.size() : after(c.text, c.marker, c.last);
  // A wrong message and a wrong position both surface as one string mismatch.
  EXPECT_EQ(read_message(c.text), c.message + position_suffix(c.text, offset));
}

// A root whose only interesting value is version: lexing failures inside that value happen before
// any check for the missing root fields.
std::string doc_with_version(const std::string& version_text) {
  return "{\"version\":" + version_text + ",\"output_targets\":[]}";
}

std::vector<MarkerCase> message_cases() {
  // A complete empty document that reads successfully; TrailingLetter appends " x" and expects the
  // failure at the end of the text.
  const std::string valid = document({});
  // A RUN statement with every member but origin: origin may hold null but cannot be left out.
  const std::string no_origin = "{\"kind\":\"RUN\",\"payload\":{\"tag\":\"run\"},\"display_text\":\"\",\"span\":" +
                                span() + ",\"apply_references\":[]}";
  // The payload is placed last and holds a where with no condition, so the failure lands on the
  // statement's final closing brace.
  const std::string where_last =
      "{\"kind\":\"WHERE\",\"display_text\":\"\",\"span\":" + span() +
      ",\"origin\":null,\"apply_references\":[],\"payload\":{\"tag\":\"where\"}}";
  // An empty marker means the end of the text, where every EOF failure lands. Syntax failures
  // point just past the offending character, such as the bracket after a trailing comma or the 7
  // after a sixth root element. A valid surrogate pair and the simple escapes decode, so those
  // strings fail only as the wrong type, showing the decoded text. A syntax error anywhere in a
  // payload is found before a missing tag or bad variant fields, while an unknown tag written
  // before the error is reported first.
  return {
      // Document level.
      {"TrailingLetter", valid + " x", "trailing characters", ""},
      {"MissingNullableField", document({no_origin}), "missing field `origin`", "\"apply_references\":[]}"},
      {"TrailingCommaInList", "{\"version\":1,\"output_targets\":[\"a\",]}", "trailing comma", ",]"},
      {"TrailingCommaInObject", "{\"version\":1,}", "trailing comma", ",}"},
      {"TrailingCommaInRootArray", "[1,[],null,false,{},[],]", "trailing comma", ",]"},
      {"SurplusRootElement", "[1,[],null,false,{},[],7]", "trailing characters", ",7"},
      // End of text.
      {"EofInList", "{\"version\":1,\"output_targets\":[\"a\"", "EOF while parsing a list", ""},
      {"EofInObject", "{\"version\":1", "EOF while parsing an object", ""},
      {"EofInString", "{\"version\":\"ab", "EOF while parsing a string", ""},
      {"EofAfterColon", "{\"version\":", "EOF while parsing a value", ""},
      {"EofAfterListComma", "{\"version\":1,\"output_targets\":[\"a\",", "EOF while parsing a value", ""},
      {"EofAfterObjectComma", "{\"version\":1,", "EOF while parsing a value", ""},
      {"EofAfterKey", "{\"version\"", "EOF while parsing an object", ""},
      {"EofInIdent", "{\"version\":1,\"output_targets\":[],\"default_target\":nu", "EOF while parsing a value", ""},
      {"EofAfterPoint", "{\"version\":1.", "EOF while parsing a value", ""},
      {"EofAfterExponent", "{\"version\":1e", "EOF while parsing a value", ""},
      // Syntax.
      {"ExpectedColon", "{\"version\" 1}", "expected `:`", "\"version\" 1"},
      {"ExpectedObjectComma", "{\"version\":1 \"output_targets\":[]}", "expected `,` or `}`", "1 \""},
      {"ExpectedListComma", "{\"version\":1,\"output_targets\":[\"a\" \"b\"]}", "expected `,` or `]`", "\"a\" \""},
      {"KeyMustBeString", "{\"version\":1,2:3}", "key must be a string", ",2"},
      {"FirstKeyMustBeString", "{2:3}", "key must be a string", "{2"},
      {"ExpectedValue", "{\"version\":1,\"output_targets\":[x]}", "expected value", "[x"},
      {"MisspeltNull", "{\"version\":1,\"output_targets\":[],\"default_target\":nil}", "expected ident", ":ni"},
      {"CapitalNull", "{\"version\":1,\"output_targets\":[],\"default_target\":Null}", "expected value", ":N"},
      {"NulOutsideString", std::string("{\"version\":1\0}", 15), "expected `,` or `}`", std::string("1\0", 2)},
      {"LeadingZero", doc_with_version("01"), "invalid number", "01"},
      {"PointWithoutDigits", doc_with_version("1.,"), "invalid number", "1.,"},
      {"MinusWithoutDigits", doc_with_version("-,"), "invalid number", "-,"},
      {"ExponentWithoutDigits", doc_with_version("1e,"), "invalid number", "1e,"},
      {"NumberOutOfRange", doc_with_version("1e400"), "number out of range", "1e400"},
      {"LongIntegerOutOfRange", doc_with_version(std::string(400, '9')), "number out of range", std::string(400, '9')},
      // Strings, escapes and surrogates.
      {"ControlCharacter", doc_with_version("\"a\x01z\""), "control character (\\u0000-\\u001F) found while parsing a string",
       "a\x01"},
      {"InvalidEscape", doc_with_version("\"\\q\""), "invalid escape", "\\q"},
      {"NonHexInEscape", doc_with_version("\"\\u12G4\""), "invalid escape", "\\u12G"},
      {"ShortHexAtEnd", "{\"version\":\"\\u12", "EOF while parsing a string", ""},
      {"EofInEscape", "{\"version\":\"\\", "EOF while parsing a string", ""},
      {"LoneTrailingSurrogate", doc_with_version("\"\\uDC00\""), "lone leading surrogate in hex escape", "\\uDC00"},
      {"LeadingThenPlainChar", doc_with_version("\"\\uD800x\""), "unexpected end of hex escape", "\\uD800x"},
      {"LeadingThenOtherEscape", doc_with_version("\"\\uD800\\n\""), "unexpected end of hex escape", "\\uD800\\n"},
      {"LeadingThenNonTrailing", doc_with_version("\"\\uD800\\u0041\""), "lone leading surrogate in hex escape",
       "\\u0041"},
      {"LeadingThenLeading", doc_with_version("\"\\uD800\\uD800\""), "lone leading surrogate in hex escape",
       "\\uD800\\uD800"},
      {"LeadingAtEnd", "{\"version\":\"\\uD800", "EOF while parsing a string", ""},
      {"SurrogatePair", doc_with_version("\"\\uD83D\\uDE00\""), "invalid type: string \"\xF0\x9F\x98\x80\", expected u32",
       "\\uDE00\""},
      {"SimpleEscapes", doc_with_version("\"\\/\\b\\f\\u00e9\""), "invalid type: string \"/\\u{8}\\u{c}\xC3\xA9\", expected u32",
       "\\u00e9\""},
      {"InvalidUtf8", doc_with_version("\"a\xFF\""), "invalid unicode code point", "\xFF\""},
      // Tag regimes of a statement's payload (read from the text).
      {"PayloadTagInteger", document({statement("RUN", "{\"tag\":2}")}),
       "invalid type: integer `2`, expected variant identifier", "\"tag\":2"},
      {"UnknownTagBeforeLaterSyntaxError", document({statement("ELSE", "{\"tag\":\"Else\",\"x\":[1,]}")}),
       "unknown variant `Else`, expected " + kPayloadTagList, "\"Else\""},
      {"SyntaxErrorBeforeMissingTag", document({statement("RUN", "{\"x\":[1,]}")}), "trailing comma", ",]"},
      {"SyntaxErrorBeforeVariantFields", document({statement("WHERE", "{\"tag\":\"where\",\"y\":1,\"x\":[1,]}")}),
       "trailing comma", ",]"},
      {"MissingTag", document({statement("RUN", "{\"x\":1}")}), "missing field `tag`", "{\"x\":1}"},
      {"RepeatedTag", document({statement("DELETE", "{\"tag\":\"delete\",\"tag\":\"delete\"}")}),
       "duplicate field `tag`", "\"tag\"", true},
      {"EmptyPayloadArray", document({statement("RUN", "[]")}), "missing field `tag`", "\"payload\":[]"},
      {"NullPayload", document({statement("RUN", "null")}),
       "invalid type: null, expected internally tagged enum TypedStatementPayload", "\"payload\":null"},
      {"ObjectWhereTagExpected", document({statement("RUN", "{\"tag\":{}}")}),
       "invalid type: map, expected variant identifier", "\"tag\":"},
      // Failures found in the buffered payload take the statement's position.
      {"VariantFailureAfterPayload", document({where_statement("null")}),
       "invalid type: null, expected internally tagged enum TypedExpression", "\"condition\":null}"},
      {"VariantFailurePayloadLast", document({where_last}), "missing field `condition`", "{\"tag\":\"where\"}}"},
      {"FieldlessVariantKey", document({statement("STOP", "{\"tag\":\"stop\",\"x\":1}")}),
       "unknown field `x`, there are no fields", "\"x\":1}"},
      // A top-level WHERE= takes only a string kind; its variant failures
      // take the position where its options record stops: its closing brace
      // when that comes next, else the end of the failing member.
      {"TopLevelWhereKindInteger",
       document({}, "[\"OUT\"]", "{\"OUT\":" + options("{\"kind\":2,\"operator\":\"and\",\"operands\":[]}") + "}"),
       "invalid type: integer `2`, expected variant identifier", "\"kind\":2"},
      {"TopLevelWhereVariantFailure",
       document({}, "[\"OUT\"]", "{\"OUT\":" + options("{\"kind\":\"null\",\"column\":\"A\",\"negated\":\"no\"}") + "}"),
       "invalid type: string \"no\", expected a boolean", "\"negated\":\"no\"}"},
      {"TopLevelFirstobsMismatch", document({}, "[\"OUT\"]", "{\"OUT\":" + options("null", "5.0") + "}"),
       "data did not match any variant of untagged enum TypedInteger", "5.0"},
      // Records written as arrays, straight from the text.
      {"StatementSpanTooShort", document({statement("RUN", "{\"tag\":\"run\"}", "[0,1,1,1,null,null]")}),
       "invalid length 6, expected struct TypedSpan with 7 elements", "null,null]"},
      {"StatementSpanTooLong", document({statement("RUN", "{\"tag\":\"run\"}", "[0,1,1,1,null,null,\"s\",9]")}),
       "trailing characters", ",9"},
      {"StatementAsSevenValues",
       document({"[\"RUN\",{\"tag\":\"run\"},\"\"," + span() + ",null,[],1]"}), "trailing characters", "[],1"},
      {"KeysAreCaseSensitive",
       document({"{\"Kind\":\"RUN\"}"}),
       "unknown field `Kind`, expected one of `kind`, `payload`, `display_text`, `span`, `origin`, `apply_references`",
       "\"Kind\""},
  };
}

// Instances are named from each case's name field, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Reader, ReaderMessages, ::testing::ValuesIn(message_cases()),
                         [](const auto& info) { return info.param.name; });

// --- Failures inside buffered payloads ----------------------------------
// Their text is checked here; their position is the statement's.

struct BufferedCase {
  std::string name;
  std::string payload;
  std::string message;
};

class ReaderBufferedMessages : public ::testing::TestWithParam<BufferedCase> {};

TEST_P(ReaderBufferedMessages, MessageAtStatementEnd) {
  const BufferedCase& c = GetParam();
  // Every payload sits under a RUN statement whatever its tag; the expected message comes from
  // inside the payload.
  const std::string stmt = statement("RUN", c.payload);
  const std::string text = document({stmt});
  // The payload is not the statement's last member: the position is just
  // after the payload's closing bracket.
  const size_t offset = after(text, c.payload);
  EXPECT_EQ(read_message(text), c.message + position_suffix(text, offset));
}

// Builds a where payload around raw condition JSON, so malformed expressions can be placed in it.
std::string where_payload(const std::string& condition) {
  return "{\"tag\":\"where\",\"condition\":" + condition + "}";
}

// The operator is raw JSON, so string, map and null forms can each be tried between two valid
// names.
std::string binary_with_operator(const std::string& op_json) {
  return where_payload("{\"tag\":\"binary\",\"span\":" + span() + ",\"origin\":null,\"operator\":" + op_json +
                       ",\"left\":" + name("A") + ",\"right\":" + name("B") + "}");
}

// Wraps a complete statement as the inline action of an else, reaching the statement reader one
// payload down.
std::string else_with_statement(const std::string& inner_statement) {
  return "{\"tag\":\"else\",\"action\":{\"tag\":\"statement\",\"statement\":" + inner_statement + "}}";
}

std::vector<BufferedCase> buffered_cases() {
  // The default object span, reused wherever a case needs a valid span.
  const std::string s = span();
  // An integer tag is an index into its tag list and is refused unless below the list's length: 8
  // expression tags, 2 action kinds, 2 target kinds, 4 WHERE= kinds. An array form lists its
  // fields after the tag, and a short one is measured without the tag, so ["name", span, null] has
  // length 2 of the 3 needed. An operator may be a string or a one-key map with a null value. In a
  // buffered span, -0 is a float and so refused as usize.
  return {
      {"ExpressionTagIndexTooLarge", where_payload("{\"tag\":8}"),
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"ExpressionTagNegative", where_payload("{\"tag\":-1}"), "invalid type: integer `-1`, expected variant identifier"},
      {"ExpressionTagFloat", where_payload("{\"tag\":1.5}"),
       "invalid type: floating point `1.5`, expected variant identifier"},
      {"ExpressionTagCapitalised", where_payload("{\"tag\":\"Name\"}"),
       "unknown variant `Name`, expected one of `literal`, `name`, `unary`, `binary`, `call`, `subscript`, `concat`, "
       "`deferred`"},
      {"ExpressionTagRepeated", where_payload("{\"tag\":\"name\",\"tag\":\"name\"}"), "duplicate field `tag`"},
      {"ExpressionTagMissingBeforeUnknownKey", where_payload("{\"bogus\":1}"), "missing field `tag`"},
      {"ExpressionWithoutOrigin", where_payload("{\"tag\":\"name\",\"span\":" + s + ",\"name\":\"A\"}"),
       "missing field `origin`"},
      {"ExpressionUnknownKey", where_payload("{\"tag\":\"name\",\"kind\":1}"),
       "unknown field `kind`, expected one of `span`, `origin`, `name`"},
      {"ExpressionArrayTooShort", where_payload("[\"name\"," + s + ",null]"),
       "invalid length 2, expected struct variant TypedExpression::Name with 3 elements"},
      {"ExpressionArrayTooLong", where_payload("[\"name\"," + s + ",null,\"A\",1]"),
       "invalid length 4, expected 3 elements in sequence"},
      {"BufferedSpanTooLong", where_payload("[\"name\",[0,1,1,1,null,null,\"s\",9],null,\"A\"]"),
       "invalid length 8, expected 7 elements in sequence"},
      {"BufferedSpanNegative", where_payload("[\"name\",[0,1,-1,1,null,null,\"s\"],null,\"A\"]"),
       "invalid value: integer `-1`, expected usize"},
      {"BufferedSpanMinusZero", where_payload("[\"name\",[-0,1,1,1,null,null,\"s\"],null,\"A\"]"),
       "invalid type: floating point `-0.0`, expected usize"},
      {"OperatorSingleEquals", binary_with_operator("\"=\""),
       "unknown variant `=`, expected one of `or`, `and`, `==`, `!=`, `>`, `>=`, `<`, `<=`, `+`, `-`, `*`, `/`, "
       "`**`, `mod`"},
      {"OperatorEmptyObject", binary_with_operator("{}"), "invalid value: map, expected map with a single key"},
      {"OperatorTwoKeys", binary_with_operator("{\"+\":null,\"-\":null}"),
       "invalid value: map, expected map with a single key"},
      {"OperatorObjectNotUnit", binary_with_operator("{\"+\":1}"), "invalid type: integer `1`, expected unit"},
      {"OperatorObjectUnknownKey", binary_with_operator("{\"plus\":null}"),
       "unknown variant `plus`, expected one of `or`, `and`, `==`, `!=`, `>`, `>=`, `<`, `<=`, `+`, `-`, `*`, `/`, "
       "`**`, `mod`"},
      {"OperatorNull", binary_with_operator("null"), "invalid type: null, expected string or map"},
      {"UnaryPlus", where_payload(unary("+", name("A"))), "unknown variant `+`, expected `not` or `-`"},
      {"NullOperand",
       where_payload("{\"tag\":\"unary\",\"span\":" + s + ",\"origin\":null,\"operator\":\"-\",\"operand\":null}"),
       "invalid type: null, expected internally tagged enum TypedExpression"},
      {"NullArguments",
       where_payload("{\"tag\":\"call\",\"span\":" + s + ",\"origin\":null,\"name\":\"f\",\"arguments\":null}"),
       "invalid type: null, expected a sequence"},
      {"DeleteWithElement", "[\"delete\",1]", "invalid length 1, expected 0 elements in sequence"},
      {"ElseArrayWithoutAction", "[\"else\"]",
       "invalid length 0, expected struct variant TypedStatementPayload::Else with 1 element"},
      {"DeferredArrayTooShort", "[\"deferred\",\"k\",\"c\",\"w\"]",
       "invalid length 3, expected struct variant TypedStatementPayload::Deferred with 5 elements"},
      {"IfWithoutThenAction", "{\"tag\":\"if\",\"condition\":" + name("A") + ",\"is_subset\":true,\"is_then_do\":false}",
       "missing field `then_action`"},
      {"IfSubsetNotBoolean",
       "{\"tag\":\"if\",\"condition\":" + name("A") + ",\"then_action\":null,\"is_subset\":0,\"is_then_do\":false}",
       "invalid type: integer `0`, expected a boolean"},
      {"InlineTagIndexTooLarge", "{\"tag\":\"else\",\"action\":{\"tag\":2}}",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"InlineUnknownTag", "{\"tag\":\"else\",\"action\":{\"tag\":\"stmt\"}}",
       "unknown variant `stmt`, expected `statement` or `deferred`"},
      {"NestedPayloadTagIndexTooLarge", else_with_statement(statement("RUN", "{\"tag\":19}")),
       "invalid value: integer `19`, expected variant index 0 <= i < 19"},
      {"NestedStatementWithoutApplyReferences",
       else_with_statement("{\"kind\":\"RUN\",\"payload\":{\"tag\":\"run\"},\"display_text\":\"\",\"span\":" + s +
                           ",\"origin\":null}"),
       "missing field `apply_references`"},
      {"DeepUndeclaredSpanKey",
       else_with_statement(statement("RUN", "{\"tag\":\"run\"}",
                                     "{\"start\":0,\"end\":1,\"line\":1,\"column\":1,\"end_line\":null,"
                                     "\"end_column\":null,\"source_id\":\"s\",\"extra\":1}")),
       "unknown field `extra`, expected one of `start`, `end`, `line`, `column`, `end_line`, `end_column`, "
       "`source_id`"},
      {"SetRefAsFourValues",
       "{\"tag\":\"source\",\"refs\":[[\"a\"," + options() + "," + s +
           ",1]],\"options\":{\"indsname_var\":null,\"end_var\":null}}",
       "invalid length 4, expected 3 elements in sequence"},
      {"StatementOptionsUnknownKey",
       "{\"tag\":\"source\",\"refs\":[],\"options\":{\"indsname_var\":null,\"end_var\":null,\"in_var\":null}}",
       "unknown field `in_var`, expected `indsname_var` or `end_var`"},
      {"KeepVarsNull",
       "{\"tag\":\"source\",\"refs\":[{\"name\":\"a\",\"options\":{\"in_var\":null,\"keep_vars\":null,\"drop_vars\":[],"
       "\"where_expr\":null,\"rename_map\":{},\"firstobs\":null,\"obs\":null},\"span\":" +
           s + "}],\"options\":{\"indsname_var\":null,\"end_var\":null}}",
       "invalid type: null, expected a sequence"},
      {"InVarInteger",
       "{\"tag\":\"data\",\"outputs\":[{\"name\":\"a\",\"options\":{\"in_var\":5,\"keep_vars\":[],\"drop_vars\":[],"
       "\"where_expr\":null,\"rename_map\":{},\"firstobs\":null,\"obs\":null},\"span\":" +
           s + "}]}",
       "invalid type: integer `5`, expected a string"},
      {"TargetWithoutTag", "{\"tag\":\"assign\",\"target\":{\"name\":\"X\",\"bogus\":1},\"value\":" + name("A") + "}",
       "missing field `tag`"},
      {"TargetTagIndexTooLarge", "{\"tag\":\"assign\",\"target\":{\"tag\":2},\"value\":" + name("A") + "}",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"DelimiterTooLong",
       "{\"tag\":\"assign\",\"target\":{\"tag\":\"array_element\",\"name\":\"A\",\"delimiter\":\"((\",\"index\":" +
           name("I") + ",\"span\":" + s + "},\"value\":" + name("B") + "}",
       "unknown variant `((`, expected one of `(`, `[`, `{`"},
      {"AssignArrayShort", "[\"assign\"," + name_target("X") + "]",
       "invalid length 1, expected struct variant TypedStatementPayload::Assign with 2 elements"},
      {"RenameTwoMaps", "{\"tag\":\"rename\",\"rename_map\":{},\"rename_map\":{}}", "duplicate field `rename_map`"},
      {"RenameValueNotText", "{\"tag\":\"rename\",\"rename_map\":{\"a\":1}}", "invalid type: integer `1`, expected a string"},
      {"RenameNotMap", "{\"tag\":\"rename\",\"rename_map\":[]}", "invalid type: sequence, expected a map"},
      {"WhereComparisonOperator",
       "{\"tag\":\"source\",\"refs\":[" +
           dataset_ref("a", options("{\"kind\":\"comparison\",\"column\":\"A\",\"operator\":\"=>\",\"value\":1}")) +
           "],\"options\":{\"indsname_var\":null,\"end_var\":null}}",
       "unknown variant `=>`, expected one of `=`, `==`, `!=`, `>`, `>=`, `<`, `<=`"},
      {"WhereLogicalUpperCase",
       "{\"tag\":\"source\",\"refs\":[" +
           dataset_ref("a", options("{\"kind\":\"logical\",\"operator\":\"AND\",\"operands\":[]}")) +
           "],\"options\":{\"indsname_var\":null,\"end_var\":null}}",
       "unknown variant `AND`, expected `and` or `or`"},
      {"WhereNotExtraKey",
       "{\"tag\":\"source\",\"refs\":[" +
           dataset_ref("a", options("{\"kind\":\"not\",\"operand\":{\"kind\":\"null\",\"column\":\"A\",\"negated\":"
                                    "true},\"value\":1}")) +
           "],\"options\":{\"indsname_var\":null,\"end_var\":null}}",
       "unknown field `value`, expected `operand`"},
      {"WhereKindIndexTooLarge",
       "{\"tag\":\"source\",\"refs\":[" + dataset_ref("a", options("{\"kind\":4}")) +
           "],\"options\":{\"indsname_var\":null,\"end_var\":null}}",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
  };
}

INSTANTIATE_TEST_SUITE_P(Reader, ReaderBufferedMessages, ::testing::ValuesIn(buffered_cases()),
                         [](const auto& info) { return info.param.name; });

// --- Successful reads ---------------------------------------------------

TEST(Reader, RootAsArrayReadsLikeTheObject) {
  // The six root values in field order read as the object form would: version 1, no targets, no
  // default target, false, an empty options map and no statements.
  auto result = read_typed_payload("[1,[],null,false,{},[]]");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->version, 1u);
  EXPECT_TRUE(result->output_targets.empty());
  EXPECT_FALSE(result->default_target.has_value());
  EXPECT_TRUE(result->statements.empty());
}

// Forms the reader accepts: a tag written last in an object, an integer tag in an array form, an
// operator written as a one-key map and a span written as an array.
TEST(Reader, TagsAndKeysInAnyOrderAndArrayForms) {
  const std::string s = span();
  const std::string tag_last_name = "{\"span\":" + s + ",\"origin\":null,\"name\":\"B\",\"tag\":\"name\"}";
  // Tag index 1 is name, the second expression tag, followed by span, origin and the name itself.
  const std::string index_tag_name = "[1," + s + ",null,\"C\"]";
  // {"+":null} is the map form of the + operator and reads as Add.
  const std::string condition = "{\"tag\":\"binary\",\"span\":" + s + ",\"origin\":null,\"operator\":{\"+\":null}" +
                                ",\"left\":" + tag_last_name + ",\"right\":" + index_tag_name + "}";
  const std::string text = document({statement("WHERE", "{\"condition\":" + condition + ",\"tag\":\"where\"}",
                                                "[0,1,1,1,null,7,\"s\"]")});
  auto result = read_typed_payload(text);
  ASSERT_TRUE(result.ok()) << result.error();
  const TypedStatement& st = result->statements.at(0);
  // The array span's sixth value, 7, is end_column; its null fifth value leaves end_line empty.
  EXPECT_EQ(st.span.end_column, std::optional<uint64_t>(7));
  EXPECT_FALSE(st.span.end_line.has_value());
  const auto& binary = std::get<TypedBinaryExpr>(std::get<TypedWherePayload>(st.payload.node).condition.node);
  EXPECT_EQ(binary.op, TypedBinaryOperator::Add);
  EXPECT_EQ(std::get<TypedNameExpr>(binary.left->node).name, "B");
  EXPECT_EQ(std::get<TypedNameExpr>(binary.right->node).name, "C");
}

// Unlike record fields, a free map accepts a repeated key with the later value replacing the
// earlier, and it iterates in byte order of the keys whatever order they were written in.
TEST(Reader, FreeMapsKeepTheLaterValueAndWalkInByteOrder) {
  const std::string opts_a1 = "{\"in_var\":\"first\",\"keep_vars\":[],\"drop_vars\":[],\"where_expr\":null,"
                              "\"rename_map\":{\"b\":\"1\",\"a\":\"2\",\"b\":\"3\"},\"firstobs\":null,\"obs\":null}";
  const std::string opts_a2 = "{\"in_var\":\"second\",\"keep_vars\":[],\"drop_vars\":[],\"where_expr\":null,"
                              "\"rename_map\":{},\"firstobs\":null,\"obs\":null}";
  // The b options hold a rename map with b given twice; a is given twice, the second time with
  // in_var set to second.
  const std::string text = document({}, "[]", "{\"b\":" + opts_a1 + ",\"a\":" + opts_a1 + ",\"a\":" + opts_a2 + "}");
  auto result = read_typed_payload(text);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& map = result->effective_output_options;
  ASSERT_EQ(map.size(), 2u);
  // a comes first although b was written first.
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_EQ(map.at("a").in_var, std::optional<std::string>("second"));
  const auto& rename = map.at("b").rename_map;
  ASSERT_EQ(rename.size(), 2u);
  EXPECT_EQ(rename.begin()->first, "a");
  // The later b value, 3, replaced 1.
  EXPECT_EQ(rename.at("b"), "3");
}

// One options text read in two places, the top-level output options map and a SET dataset
// reference, must give the same values.
TEST(Reader, SameOptionsOnBothSidesReadEqual) {
  const std::string where = "{\"kind\":\"logical\",\"operator\":\"or\",\"operands\":[{\"kind\":\"null\",\"column\":"
                            "\"A\",\"negated\":true}]}";
  const std::string opts = "{\"in_var\":\"IN1\",\"keep_vars\":[\"A\",\"B\"],\"drop_vars\":[\"C\"],\"where_expr\":" +
                           where + ",\"rename_map\":{\"A\":\"Z\"},\"firstobs\":3,\"obs\":18446744073709551615}";
  const std::string text = document({set_statement({dataset_ref("in", opts)})}, "[\"OUT\"]", "{\"OUT\":" + opts + "}");
  auto result = read_typed_payload(text);
  ASSERT_TRUE(result.ok()) << result.error();
  const TypedDatasetOptions& top = result->effective_output_options.at("OUT");
  const TypedDatasetOptions& nested =
      std::get<TypedSourcePayload>(result->statements.at(0).payload.node).refs.at(0).options;
  for (const TypedDatasetOptions* o : {&top, &nested}) {
    EXPECT_EQ(o->in_var, std::optional<std::string>("IN1"));
    EXPECT_EQ(o->keep_vars, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(o->rename_map.at("A"), "Z");
    // 3 fits a signed 64-bit integer and is Signed; 18446744073709551615 exceeds that range and is
    // Unsigned.
    EXPECT_EQ(o->firstobs, std::optional<TypedInteger>(TypedInteger{TypedInteger::Signed{3}}));
    EXPECT_EQ(o->obs, std::optional<TypedInteger>(TypedInteger{TypedInteger::Unsigned{18446744073709551615ull}}));
    const auto& logical = std::get<TypedWhereLogical>(o->where_expr->node);
    EXPECT_EQ(logical.op, TypedLogicalOperator::Or);
    EXPECT_TRUE(std::get<TypedWhereNull>(logical.operands.at(0).node).negated);
  }
}

// Integer tags are honoured at every depth of a buffered payload: a nested statement, its action
// and a WHERE= kind.
TEST(Reader, BufferedTagIndexesSelectVariants) {
  // Index 10 is "else" inside a nested statement; the inline action index 1
  // is a deferred action; a WHERE= kind 2 inside a payload is logical.
  const std::string deferred_action = "[1,\"k\",\"cause\",\"w\"," + span() + ",\"text\"]";
  const std::string nested = statement("ELSE", "{\"tag\":10,\"action\":" + deferred_action + "}");
  // WHERE= kind index 2 selects logical, as the check on the SET reference shows.
  const std::string where = "{\"kind\":2,\"operator\":\"and\",\"operands\":[]}";
  // The first statement is an ELSE whose action holds the nested ELSE; the second is a SET
  // carrying the WHERE=.
  const std::string text = document({statement("ELSE", else_with_statement(nested).substr(0)),
                                     set_statement({dataset_ref("a", options(where))})});
  auto result = read_typed_payload(text);
  ASSERT_TRUE(result.ok()) << result.error();
  // statements[0] is the ELSE whose action holds the nested ELSE.
  const auto& outer = std::get<TypedElsePayload>(result->statements[0].payload.node);
  // The inline action's statement member is dereferenced to reach the nested ELSE statement.
  const TypedStatement& inner = *std::get<TypedInlineStatement>(outer.action->node).statement;
  ASSERT_EQ(inner.payload.tag(), TypedPayloadTag::Else);
  const auto& inner_else = std::get<TypedElsePayload>(inner.payload.node);
  EXPECT_EQ(std::get<TypedDeferredAction>(inner_else.action->node).native_cause, "cause");
  const auto& ref = std::get<TypedSourcePayload>(result->statements[1].payload.node).refs.at(0);
  EXPECT_TRUE(std::holds_alternative<TypedWhereLogical>(ref.options.where_expr->node));
}

// --- Nesting allowance --------------------------------------------------

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Reader, NestingAllowanceInTopLevelWhereValue) {
  // Root 1, options map 2, options record 3, where_expr 4: the value's
  // arrays start at level 5, so 123 of them reach level 127.
  auto doc = [](int depth) {
    // The over-deep value sits in the WHERE= of the top-level output options for OUT.
    return document({}, "[\"OUT\"]",
                    "{\"OUT\":" + options("{\"kind\":\"comparison\",\"column\":\"A\",\"operator\":\"=\",\"value\":" +
                                          nested_arrays(depth) + "}") +
                        "}");
  };
  // 124 arrays would open a 128th level; the failure points just past the 124th opening bracket,
  // the first one over the limit.
  EXPECT_EQ(read_message(doc(123)), "ok");
  const std::string refused = doc(124);
  const size_t opening = refused.find("[[[");
  EXPECT_EQ(read_message(refused), "recursion limit exceeded" + position_suffix(refused, opening + 124));
}

TEST(Reader, NestingAllowanceInWhereCondition) {
  // Root, statements, statement, payload take levels 1 to 4; each unary
  // expression is one level and the name's span one below the name.
  auto doc = [](int unaries) {
    // Start from a name and wrap it in unary minus nodes, one per pass.
    std::string condition = name("A");
    for (int i = 0; i < unaries; ++i) condition = unary("-", condition);
    return document({where_statement(condition)});
  };
  // With 121 unaries they take levels 5 to 125, the name 126 and its span 127; one more unary puts
  // the span at 128, which is refused.
  EXPECT_EQ(read_message(doc(121)), "ok");
  const std::string refused = doc(122);
  const std::string message = read_message(refused);
  // The refused level is the opening brace of the name's span.
  const size_t name_at = refused.find("{\"tag\":\"name\"");
  // The first brace after the name object's own opening brace opens its span.
  const size_t span_brace = refused.find('{', name_at + 1);
  EXPECT_EQ(message, "recursion limit exceeded" + position_suffix(refused, span_brace + 1));
}

TEST(Reader, NestingAllowanceInStatementWhereOperands) {
  // A chain of NOT nodes in a SET dataset's WHERE=: root 1, statements 2,
  // statement 3, payload 4, refs 5, ref 6, options 7, where_expr 8.
  auto doc = [](int nots) {
    std::string where = "{\"kind\":\"null\",\"column\":\"A\",\"negated\":false}";
    // Each pass wraps the previous node as the operand of a new not node.
    for (int i = 0; i < nots; ++i) where = "{\"kind\":\"not\",\"operand\":" + where + "}";
    return document({set_statement({dataset_ref("a", options(where))})});
  };
  EXPECT_EQ(read_message(doc(119)), "ok");  // the null node at level 127
  // Only the message prefix is checked: rfind from offset 0 is a starts-with test, so the column
  // goes unchecked.
  EXPECT_EQ(read_message(doc(120)).rfind("recursion limit exceeded at line 1 column ", 0), 0u);
}

// --- Number classes by context ------------------------------------------

struct NumberCase {
  std::string lexeme;
  std::string as_version;   // message without position
  std::string as_span;      // "ok" or message without position
  std::string as_firstobs;  // "signed", "unsigned" or "mismatch"
  // The value a WHERE= comparison must hold for the lexeme, including its kind.
  JsonValue as_where;
};

class ReaderNumberClasses : public ::testing::TestWithParam<NumberCase> {};

// Cuts at the last " at line ", so a message without a position comes back unchanged.
std::string strip_position(const std::string& message) {
  const size_t at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Reads one lexeme in four places, each with its own number rules: a u32 version, a usize span
// start, a TypedInteger firstobs and a free JSON value in a WHERE= comparison.
TEST_P(ReaderNumberClasses, ByContext) {
  const NumberCase& c = GetParam();
  const std::string version_doc = "{\"version\":" + c.lexeme + ",\"output_targets\":[]}";
  // {"version": is 11 characters, so the position is just after the lexeme; for 1.0 that is offset
  // 14.
  EXPECT_EQ(read_message(version_doc), c.as_version + position_suffix(version_doc, 11 + c.lexeme.size()));

  const std::string span_doc = document({statement(
      "RUN", "{\"tag\":\"run\"}",
      "{\"start\":" + c.lexeme + ",\"end\":1,\"line\":1,\"column\":1,\"end_line\":null,\"end_column\":null,"
                                 "\"source_id\":\"s\"}")});
  EXPECT_EQ(strip_position(read_message(span_doc)), c.as_span);

  // A lexeme read as an integer becomes Signed if it fits 64-bit signed and Unsigned otherwise;
  // one read as floating point fails with kTypedIntegerMismatch.
  const std::string firstobs_doc = document({}, "[\"OUT\"]", "{\"OUT\":" + options("null", c.lexeme) + "}");
  auto firstobs = read_typed_payload(firstobs_doc);
  if (c.as_firstobs == "mismatch") {
    ASSERT_FALSE(firstobs.ok());
    EXPECT_EQ(strip_position(firstobs.error()), kTypedIntegerMismatch);
  } else {
    ASSERT_TRUE(firstobs.ok()) << firstobs.error();
    const TypedInteger& value = *firstobs->effective_output_options.at("OUT").firstobs;
    // The variant held shows whether the lexeme was classed as unsigned.
    EXPECT_EQ(std::holds_alternative<TypedInteger::Unsigned>(value.value), c.as_firstobs == "unsigned");
  }

  // The comparison value accepts any number, so every lexeme must read successfully here.
  const std::string where = "{\"kind\":\"comparison\",\"column\":\"A\",\"operator\":\"=\",\"value\":" + c.lexeme + "}";
  const std::string where_doc = document({set_statement({dataset_ref("a", options(where))})});
  auto read = read_typed_payload(where_doc);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& ref = std::get<TypedSourcePayload>(read->statements.at(0).payload.node).refs.at(0);
  const JsonValue& value = std::get<TypedWhereComparison>(ref.options.where_expr->node).value;
  ASSERT_EQ(value.kind(), c.as_where.kind());
  // For floats the sign bit is compared too, because -0.0 equals 0.0 under ==.
  if (value.kind() == JsonKind::Float) {
    EXPECT_EQ(value.as_float(), c.as_where.as_float());
    EXPECT_EQ(std::signbit(value.as_float()), std::signbit(c.as_where.as_float()));
  } else {
    EXPECT_EQ(value, c.as_where);
  }
}

// Integers up to 18446744073709551615 and down to -9223372036854775808 stay integers; one step
// past either bound becomes floating point, so 18446744073709551616 is reported as
// 1.8446744073709552e19. "-0" reads as -0.0 and 1e-400 underflows to 0.0, so both are floats;
// 4294967296 is too large for a u32 version but is accepted as a span start.
INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderNumberClasses,
    ::testing::Values(
        NumberCase{"-0", "invalid type: floating point `-0.0`, expected u32",
                   "invalid type: floating point `-0.0`, expected usize", "mismatch", JsonValue::number(-0.0)},
        NumberCase{"1.0", "invalid type: floating point `1.0`, expected u32",
                   "invalid type: floating point `1.0`, expected usize", "mismatch", JsonValue::number(1.0)},
        NumberCase{"4294967296", "invalid value: integer `4294967296`, expected u32", "ok", "signed",
                   JsonValue::unsigned_int(4294967296ull)},
        NumberCase{"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32", "ok",
                   "unsigned", JsonValue::unsigned_int(18446744073709551615ull)},
        NumberCase{"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u32",
                   "invalid type: floating point `1.8446744073709552e19`, expected usize", "mismatch",
                   JsonValue::number(18446744073709551616.0)},
        NumberCase{"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32",
                   "invalid value: integer `-9223372036854775808`, expected usize", "signed",
                   JsonValue::signed_int(INT64_MIN)},
        NumberCase{"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected u32",
                   "invalid type: floating point `-9.223372036854776e18`, expected usize", "mismatch",
                   JsonValue::number(-9223372036854775809.0)},
        NumberCase{"1e-400", "invalid type: floating point `0.0`, expected u32",
                   "invalid type: floating point `0.0`, expected usize", "mismatch", JsonValue::number(0.0)}));

// --- Damaged documents --------------------------------------------------

TEST(Reader, DamagedDocumentsFailWithAMessage) {
  // Every truncation and every single-byte change of a document that uses
  // most forms: each read either succeeds or fails with a positioned message.
  const std::string where = "{\"kind\":\"logical\",\"operator\":\"or\",\"operands\":[{\"kind\":\"comparison\","
                            "\"column\":\"A\",\"operator\":\"=\",\"value\":-1.5e3}]}";
  // The document mixes object and array forms, escapes, an exponent, a nested statement and a STOP
  // payload given by tag index 14, so damage reaches many reader paths.
  const std::string text = document(
      {set_statement({dataset_ref("in", options(where, "7"))}),
       where_statement(unary("not", "[\"binary\"," + span() + ",null,\"+\"," + name("A") + ",\"x\\u00e9\"]")),
       statement("IF", "{\"tag\":\"if\",\"condition\":" + literal("numeric", "\"1\"") +
                           ",\"then_action\":{\"tag\":\"statement\",\"statement\":" + statement("STOP", "[14]") +
                           "},\"is_subset\":false,\"is_then_do\":false}")},
      "[\"OUT\"]", "{\"OUT\":" + options(where) + "}");
  // Structural characters, a digit, a minus, a backslash, a letter, a space, NUL, a control byte
  // and a byte that is invalid in UTF-8.
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '-', '\\', 'n', ' ', '\0', '\x01', '\xFF'};
  // Success is allowed; a failure only has to carry a position.
  auto check = [](const std::string& damaged) {
    auto result = read_typed_payload(damaged);
    if (!result.ok()) {
      EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
  };
  // For each offset: the prefix of that length, then the text with that byte replaced by each of
  // the 15 bytes.
  for (size_t i = 0; i < text.size(); ++i) {
    check(text.substr(0, i));
    for (char c : replacements) {
      std::string damaged = text;
      damaged[i] = c;
      check(damaged);
    }
  }
}

// --- The found part and the quoted form ---------------------------------

TEST(Reader, FloatFoundText) {
  // Found-part rendering of doubles: shortest round-trip digits, ".0" on integral values, plain
  // decimals from 0.00001 up to values below 1e16, and exponent form from 1e16 upward and from
  // 1e-6 downward.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},       {1.5, "1.5"},         {-0.0, "-0.0"},      {0.1, "0.1"},
      {1e16, "1e16"},     {1234567890123456.0, "1234567890123456.0"}, {1e15, "1000000000000000.0"},
      {1e21, "1e21"},     {123.456, "123.456"}, {0.0001, "0.0001"},  {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"}, {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  // Streaming the value names the failing case.
  for (const auto& [value, text] : cases) EXPECT_EQ(float_found_text(value), text) << value;
}

TEST(Reader, QuotedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},         // combining acute accent
      {"It's", "\"It's\""},                   // the single quote stays
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},  // é and € are printable
      {"\xC2\xA0|\xE2\x80\x8B|\xC2\x85", "\"\\u{a0}|\\u{200b}|\\u{85}\""},  // separators and format characters
      {" ", "\" \""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_text(text), quoted);
}

TEST(Reader, FoundStringUsesQuotedForm) {
  // The JSON string decodes to q, a quote, b, a backslash, a tab, NUL, U+0001, e with a combining
  // accent and a single quote; the message shows this decoded text in the quoted form.
  const std::string text = "{\"version\":\"q\\\"b\\\\\\t\\u0000\\u0001e\\u0301'\"}";
  EXPECT_EQ(strip_position(read_message(text)),
            "invalid type: string \"q\\\"b\\\\\\t\\0\\u{1}e\\u{301}'\", expected u32");
}

}  // namespace
}  // namespace tarnvel
