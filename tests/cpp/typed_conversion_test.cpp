// convert_typed_expression: literal parsing, constants, minus folding,
// subscripts, concatenation folding and the operator table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "typed_ast/convert_expression.h"
#include "typed_ast/parse_payload.h"
#include "typed_documents.h"

namespace tarnvel {
namespace {

// Builds a literal node of the given kind; every helper below returns a TypedExpression by value
// and moves each child into a Box, so whole test trees can be written as nested calls.
TypedExpression lit(TypedLiteralKind kind, std::string lexeme) {
  TypedLiteralExpr node;
  node.kind = kind;
  node.lexeme = std::move(lexeme);
  return TypedExpression{std::move(node)};
}
// Numeric-kind literal; the lexeme stays text, so malformed forms such as "1e5" reach the
// converter unchanged.
TypedExpression numeric(std::string lexeme) { return lit(TypedLiteralKind::Numeric, std::move(lexeme)); }
// Any spelling is kept here; conversion decides whether it names a variable or a constant such as
// TRUE or NULL.
TypedExpression name(std::string n) {
  TypedNameExpr node;
  node.name = std::move(n);
  return TypedExpression{std::move(node)};
}
TypedExpression unary(TypedUnaryOperator op, TypedExpression operand) {
  TypedUnaryExpr node;
  node.op = op;
  node.operand = Box<TypedExpression>(std::move(operand));
  return TypedExpression{std::move(node)};
}
// Unary minus, the operator the converter folds into integer literals when the negated value fits.
TypedExpression negate(TypedExpression operand) { return unary(TypedUnaryOperator::Negate, std::move(operand)); }
TypedExpression binary(TypedBinaryOperator op, TypedExpression left, TypedExpression right) {
  TypedBinaryExpr node;
  node.op = op;
  node.left = Box<TypedExpression>(std::move(left));
  node.right = Box<TypedExpression>(std::move(right));
  return TypedExpression{std::move(node)};
}
// The base may be any expression here; the converter accepts only name-like bases, as the
// subscript test shows.
TypedExpression subscript(TypedExpression base, TypedExpression index) {
  TypedSubscriptExpr node;
  node.base = Box<TypedExpression>(std::move(base));
  node.index = Box<TypedExpression>(std::move(index));
  return TypedExpression{std::move(node)};
}
// No size check here: empty and one-part lists are built on purpose so the converter's own refusal
// can be tested.
TypedExpression concat(std::vector<TypedExpression> parts) {
  TypedConcatExpr node;
  node.parts = std::move(parts);
  return TypedExpression{std::move(node)};
}

// A compact rendering of a converted tree for comparisons.
std::string render(const Expression& e) {
  // Literals print as their value kind and value, so an Integer and an Unsigned holding the same
  // digits render differently, which the minus-folding expectations rely on.
  if (const auto* l = std::get_if<LiteralExpr>(&e.node)) {
    const RuntimeValue& v = l->value;
    switch (v.kind()) {
      case ValueKind::Integer: return "Integer(" + std::to_string(v.as_integer()) + ")";
      case ValueKind::Unsigned: return "Unsigned(" + std::to_string(v.as_unsigned()) + ")";
      case ValueKind::Number: {
        // 64 bytes hold the longest %.17g form of a double, such as -1.7976931348623157e+308 at 24
        // characters; seventeen significant digits tell any two doubles apart, so 0.1 renders as
        // 0.10000000000000001.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", v.as_number());
        return std::string("Number(") + buffer + ")";  // %g keeps the sign of zero
      }
      case ValueKind::Text: return "Text(" + v.as_text() + ")";
      case ValueKind::Bool: return v.as_bool() ? "Bool(true)" : "Bool(false)";
      case ValueKind::Null: return "Null";
      // Kinds not listed render as Other rather than failing, so an unexpected kind shows up as an
      // ordinary mismatch.
      default: return "Other";
    }
  }
  if (const auto* n = std::get_if<NameExpr>(&e.node)) return "Name(" + n->name + ")";
  // The index is rendered recursively; the array name appears as its plain text.
  if (const auto* a = std::get_if<ArrayElementExpr>(&e.node)) return "Element(" + a->array_name + "," + render(*a->index) + ")";
  if (const auto* n = std::get_if<NotExpr>(&e.node)) return "Not(" + render(*n->operand) + ")";
  if (const auto* n = std::get_if<NegateExpr>(&e.node)) return "Negate(" + render(*n->operand) + ")";
  if (const auto* d = std::get_if<DeferredExpr>(&e.node)) return "Deferred(" + d->message + ")";
  // The operator prints as its enum's integer value; the operator-table test compares enum values
  // directly instead.
  if (const auto* b = std::get_if<BinaryExpr>(&e.node))
    return "Binary(" + render(*b->left) + "," + std::to_string(static_cast<int>(b->op)) + "," + render(*b->right) + ")";
  // Call is the only alternative left; std::get throws std::bad_variant_access if the node holds
  // anything else.
  const auto& c = std::get<CallExpr>(e.node);
  std::string out = "Call(" + c.name;
  for (const auto& argument : c.arguments) out += "," + render(*argument);
  return out + ")";
}

// Folds success and failure into one string so each expectation is a single comparison; no
// rendered tree begins with "error: ", so the two outcomes cannot be confused.
std::string convert(const TypedExpression& e) {
  auto result = convert_typed_expression(e);
  return result.ok() ? render(**result) : "error: " + result.error();
}

// One row of the literal table: the kind and lexeme fed in and the exact string convert() must
// return.
struct LiteralCase {
  TypedLiteralKind kind;
  std::string lexeme;
  std::string expected;
};

class ConvertLiteral : public ::testing::TestWithParam<LiteralCase> {};

// The lexeme is streamed into the failure message because parameterised instances are otherwise
// named only by index.
TEST_P(ConvertLiteral, Lexeme) {
  EXPECT_EQ(convert(lit(GetParam().kind, GetParam().lexeme)), GetParam().expected) << GetParam().lexeme;
}

// Short aliases keep each table row on one line.
constexpr auto kMissing = TypedLiteralKind::Missing;
constexpr auto kString = TypedLiteralKind::String;
constexpr auto kNumeric = TypedLiteralKind::Numeric;
constexpr auto kFormat = TypedLiteralKind::Format;

// The rows fix the literal rules: a missing value is only "."; a quoted string keeps its inner
// text, doubled quotes included, a few unquoted lexemes such as 8. and .5. are text, while 5 and
// .. are refused; numerals without a point are Integer up to 9223372036854775807, Unsigned up to
// 18446744073709551615 and an error beyond, while a point gives a Number that overflows to inf or
// underflows to 0; "-0.0" keeps its sign where "-0" does not; exponents, plus signs and spaces are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Typed, ConvertLiteral,
    ::testing::Values(
        LiteralCase{kMissing, ".", "Null"},
        LiteralCase{kMissing, ".A", "error: invalid missing-value lexeme: \".A\""},
        LiteralCase{kMissing, "", "error: invalid missing-value lexeme: \"\""},
        LiteralCase{kString, "'abc'", "Text(abc)"},
        LiteralCase{kString, "\"abc\"", "Text(abc)"},
        LiteralCase{kString, "''", "Text()"},
        LiteralCase{kString, "'It''s'", "Text(It''s)"},
        LiteralCase{kString, "'", "error: invalid quoted string literal: \"'\""},
        LiteralCase{kString, "'x\"", "error: invalid quoted string literal: \"'x\\\"\""},
        LiteralCase{kString, "8.", "Text(8.)"},
        LiteralCase{kString, "10.2.", "Text(10.2.)"},
        LiteralCase{kString, ".5.", "Text(.5.)"},
        LiteralCase{kString, "5", "error: invalid quoted string literal: \"5\""},
        LiteralCase{kString, "..", "error: invalid quoted string literal: \"..\""},
        LiteralCase{kString, "\t", "error: invalid quoted string literal: \"\\t\""},
        LiteralCase{kNumeric, "007", "Integer(7)"},
        LiteralCase{kNumeric, "-0", "Integer(0)"},
        LiteralCase{kNumeric, "-0.0", "Number(-0)"},
        LiteralCase{kNumeric, "9223372036854775807", "Integer(9223372036854775807)"},
        LiteralCase{kNumeric, "9223372036854775808", "Unsigned(9223372036854775808)"},
        LiteralCase{kNumeric, "18446744073709551615", "Unsigned(18446744073709551615)"},
        LiteralCase{kNumeric, "18446744073709551616", "error: invalid integer literal: 18446744073709551616"},
        LiteralCase{kNumeric, "-9223372036854775808", "Integer(-9223372036854775808)"},
        LiteralCase{kNumeric, "-9223372036854775809", "error: invalid integer literal: -9223372036854775809"},
        LiteralCase{kNumeric, "1.", "Number(1)"},
        LiteralCase{kNumeric, ".5", "Number(0.5)"},
        LiteralCase{kNumeric, "-.5", "Number(-0.5)"},
        LiteralCase{kNumeric, "0.1", "Number(0.10000000000000001)"},
        LiteralCase{kNumeric, "1.2.3", "error: invalid number literal: 1.2.3"},
        LiteralCase{kNumeric, "1e5", "error: invalid numeric literal: 1e5"},
        LiteralCase{kNumeric, "+5", "error: invalid numeric literal: +5"},
        LiteralCase{kNumeric, "", "error: invalid numeric literal: "},
        LiteralCase{kNumeric, "-", "error: invalid numeric literal: -"},
        LiteralCase{kNumeric, ".", "error: invalid numeric literal: ."},
        LiteralCase{kNumeric, " 5", "error: invalid numeric literal:  5"},
        LiteralCase{kNumeric, "--5", "error: invalid numeric literal: --5"},
        LiteralCase{kNumeric, "1" + std::string(400, '0') + ".0", "Number(inf)"},
        LiteralCase{kNumeric, "-1" + std::string(400, '0') + ".", "Number(-inf)"},
        LiteralCase{kNumeric, "0." + std::string(400, '0') + "1", "Number(0)"},
        LiteralCase{kFormat, "best12.", "Name(best12.)"},
        LiteralCase{kFormat, "$char8.", "Name($char8.)"},
        LiteralCase{kFormat, "_x.", "Name(_x.)"},
        // Only a name ending in "." reads as its own text in the evaluator.
        LiteralCase{kFormat, "comma12.2", "Text(comma12.2)"},
        LiteralCase{kFormat, "_x", "Text(_x)"},
        LiteralCase{kFormat, "8.2", "Text(8.2)"},
        LiteralCase{kFormat, "8.", "Text(8.)"},
        LiteralCase{kFormat, "", "Text()"}));

// Constants match whole names in any letter case: TRUE and False become booleans, NULL and None
// both become Null, while nullx, which merely starts with null, stays a name.
TEST(ConvertTypedExpression, NamedConstants) {
  EXPECT_EQ(convert(name("TRUE")), "Bool(true)");
  EXPECT_EQ(convert(name("False")), "Bool(false)");
  EXPECT_EQ(convert(name("NULL")), "Null");
  EXPECT_EQ(convert(name("None")), "Null");
  EXPECT_EQ(convert(name("Total")), "Name(Total)");
  EXPECT_EQ(convert(name("nullx")), "Name(nullx)");
}

// Negating an integer literal folds when the result fits an Integer: 9223372036854775808 is
// Unsigned, yet its negation is exactly -9223372036854775808 and folds, while 9223372036854775809
// would go below that and stays a Negate. "-9223372036854775808" is already the minimum Integer,
// so negating it cannot fold. In the double negation the inner fold yields that minimum, so the
// outer one stays; with 5 both fold. Numbers, names and booleans are left as Negate nodes.
TEST(ConvertTypedExpression, MinusFolding) {
  EXPECT_EQ(convert(negate(numeric("5"))), "Integer(-5)");
  EXPECT_EQ(convert(negate(numeric("9223372036854775808"))), "Integer(-9223372036854775808)");
  EXPECT_EQ(convert(negate(numeric("9223372036854775809"))), "Negate(Unsigned(9223372036854775809))");
  EXPECT_EQ(convert(negate(numeric("-9223372036854775808"))), "Negate(Integer(-9223372036854775808))");
  EXPECT_EQ(convert(negate(negate(numeric("5")))), "Integer(5)");
  EXPECT_EQ(convert(negate(negate(numeric("9223372036854775808")))), "Negate(Integer(-9223372036854775808))");
  EXPECT_EQ(convert(negate(numeric("1.5"))), "Negate(Number(1.5))");
  EXPECT_EQ(convert(negate(name("A"))), "Negate(Name(A))");
  EXPECT_EQ(convert(negate(name("true"))), "Negate(Bool(true))");
  EXPECT_EQ(convert(unary(TypedUnaryOperator::Not, numeric("1"))), "Not(Integer(1))");
}

// A name that converts to a constant, like null, is no longer a name and is refused as a base; a
// format literal ending in "." converts to a Name and is accepted, becoming the array name.
TEST(ConvertTypedExpression, Subscripts) {
  EXPECT_EQ(convert(subscript(name("ARR"), numeric("2"))), "Element(ARR,Integer(2))");
  EXPECT_EQ(convert(subscript(lit(kFormat, "best12."), numeric("2"))), "Element(best12.,Integer(2))");
  EXPECT_EQ(convert(subscript(name("null"), numeric("2"))), "error: typed subscript base must be a name");
  // The base is refused before the index is looked at.
  EXPECT_EQ(convert(subscript(numeric("1"), numeric("x"))), "error: typed subscript base must be a name");
  // Once the base has passed, a bad index reports its own literal error.
  EXPECT_EQ(convert(subscript(name("ARR"), numeric("x"))), "error: invalid numeric literal: x");
}

// Each typed operator is checked against the operator it must convert to, with a name on each side
// so operand conversion cannot fail.
TEST(ConvertTypedExpression, BinaryOperatorsAndFailureOrder) {
  const std::vector<std::pair<TypedBinaryOperator, BinaryOperator>> table = {
      {TypedBinaryOperator::Or, BinaryOperator::Or},
      {TypedBinaryOperator::And, BinaryOperator::And},
      {TypedBinaryOperator::Equal, BinaryOperator::Equal},
      {TypedBinaryOperator::NotEqual, BinaryOperator::NotEqual},
      {TypedBinaryOperator::Greater, BinaryOperator::Greater},
      {TypedBinaryOperator::GreaterEqual, BinaryOperator::GreaterEqual},
      {TypedBinaryOperator::Less, BinaryOperator::Less},
      {TypedBinaryOperator::LessEqual, BinaryOperator::LessEqual},
      {TypedBinaryOperator::Add, BinaryOperator::Add},
      {TypedBinaryOperator::Subtract, BinaryOperator::Subtract},
      {TypedBinaryOperator::Multiply, BinaryOperator::Multiply},
      {TypedBinaryOperator::Divide, BinaryOperator::Divide},
      {TypedBinaryOperator::Power, BinaryOperator::Power},
      {TypedBinaryOperator::Modulo, BinaryOperator::Modulo},
  };
  for (const auto& [typed, op] : table) {
    auto result = convert_typed_expression(binary(typed, name("A"), name("B")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(std::get<BinaryExpr>((*result)->node).op, op);
  }
  // Both operands are bad and the left one's message is reported, so operands are converted left
  // to right and the first failure ends conversion.
  EXPECT_EQ(convert(binary(TypedBinaryOperator::Add, numeric("1e5"), lit(kMissing, "x"))),
            "error: invalid numeric literal: 1e5");
}

// Calls keep their name as written and may have no arguments; a single bad argument fails the
// whole call.
TEST(ConvertTypedExpression, CallsDeferredAndConcat) {
  TypedCallExpr call;
  call.name = "SubStr";
  // Braced initialisation copies call, so the same object can be given arguments and wrapped again
  // below.
  TypedExpression no_arguments{call};
  EXPECT_EQ(convert(no_arguments), "Call(SubStr)");
  call.arguments.push_back(name("A"));
  call.arguments.push_back(lit(kMissing, "?"));
  EXPECT_EQ(convert(TypedExpression{call}), "error: invalid missing-value lexeme: \"?\"");

  TypedDeferredExpr deferred;
  deferred.native_cause = "cannot type this";
  deferred.display_text = "ignored";
  // Only native_cause reaches the converted node; display_text is dropped, and a
  // default-constructed deferred node gives an empty message.
  EXPECT_EQ(convert(TypedExpression{deferred}), "Deferred(cannot type this)");
  EXPECT_EQ(convert(TypedExpression{TypedDeferredExpr{}}), "Deferred()");

  std::vector<TypedExpression> parts;
  for (const char* n : {"a", "b", "c", "d"}) parts.push_back(name(n));
  // Four parts fold leftwards into three nested __dsl_concat__ calls: ((a,b),c),d.
  EXPECT_EQ(convert(concat(parts)),
            "Call(__dsl_concat__,Call(__dsl_concat__,Call(__dsl_concat__,Name(a),Name(b)),Name(c)),Name(d))");
  // Fewer than two parts, including none at all, is refused with one message.
  EXPECT_EQ(convert(concat({name("a")})), "error: typed concat requires at least two parts");
  EXPECT_EQ(convert(concat({})), "error: typed concat requires at least two parts");
}

// Reads, converts and destroys a 200000-part concatenation, whose converted tree is as deep as its
// part count, through the same path as a real document.
TEST(ConvertTypedExpression, LongConcatenationIsReadConvertedAndFreed) {
  constexpr size_t kParts = 200000;
  // Compact array forms keep the document small: ["name", span, origin, name].
  std::string parts;
  parts.reserve(kParts * 40);
  // Each part is the compact array form of a name node; commas go only between parts.
  for (size_t i = 0; i < kParts; ++i) {
    if (i > 0) parts += ",";
    parts += "[\"name\",[0,1,1,1,null,null,\"s\"],null,\"v\"]";
  }
  // The concat node is in array form too: tag, span, null origin, then the list of parts.
  const std::string condition = "[\"concat\",[0,1,1,1,null,null,\"s\"],null,[" + parts + "]]";
  const std::string text = testdoc::document({testdoc::where_statement(condition)});

  auto payload = parse_typed_payload(text);
  ASSERT_TRUE(payload.ok()) << payload.error();
  // The document's single statement is a WHERE whose payload holds the concat condition.
  const TypedExpression& typed =
      std::get<TypedWherePayload>(payload->statements.at(0).payload.node).condition;
  ASSERT_EQ(std::get<TypedConcatExpr>(typed.node).parts.size(), kParts);

  auto converted = convert_typed_expression(typed);
  ASSERT_TRUE(converted.ok()) << converted.error();
  // The tree leans left: one call per further part.
  size_t calls = 0;
  const Expression* node = converted->get();
  // Following the first argument walks down the spine; the loop ends at the leftmost Name, and
  // each call on the way must have exactly two arguments.
  while (const auto* call = std::get_if<CallExpr>(&node->node)) {
    ASSERT_EQ(call->arguments.size(), 2u);
    ++calls;
    node = call->arguments[0].get();
  }
  // 200000 parts need 199999 calls.
  EXPECT_EQ(calls, kParts - 1);
  // Assigning a failure destroys the held tree at this point, so tearing down the 199999-call
  // chain is exercised inside this test.
  converted = fail("released");  // frees the chain
}

}  // namespace
}  // namespace tarnvel
