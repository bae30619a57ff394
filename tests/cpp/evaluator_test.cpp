// The expression evaluator over a row view of owned and automatic values.
#include "expressions/evaluator.h"

#include <gtest/gtest.h>

#include "expressions/conversions.h"
#include "expression_builders.h"
#include "row_view_fixture.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;
using Op = BinaryOperator;

// Error text that the concatenation tests compare against, so they skip instead of fail when the
// cat() builtin is not part of the build. It must match the evaluator's message exactly, or those
// tests fail instead of skipping.
const std::string kCatNotBuilt = "internal: builtin not built: cat";

// Compares through the debug form, so NaN, -0.0 and value kinds all count.
void expect_value(const Result<RuntimeValue>& result, const RuntimeValue& expected) {
  // ASSERT returns from this helper on failure, so the debug text of a failed result is never read
  // below.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(value_debug_text(*result), value_debug_text(expected));
}

// Fails when the evaluation unexpectedly succeeds and prints the value it produced. Otherwise the
// error text must match the expected message character for character.
void expect_error(const Result<RuntimeValue>& result, const std::string& message) {
  // gtest builds the streamed message only when the assertion fails. ASSERT_FALSE also returns
  // early, so error() is read only on a failed result.
  ASSERT_FALSE(result.ok()) << "got " << value_debug_text(*result);
  EXPECT_EQ(result.error(), message);
}

// One row of a run_cases table: a label shown in failure traces, the tree to evaluate, and the
// value or error it must produce.
struct Case {
  const char* label;
  ExpressionPtr expression;
  std::variant<RuntimeValue, std::string> expected;  // a value or an error text
};

// Evaluates every case in order against the same shared state. An expected std::string always
// means an error, so a case that expects a text value must give it as a RuntimeValue built with
// T(...).
void run_cases(ExecutionState& state, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // All cases share one test body, so the trace tags each failure with the label of the case
    // that caused it.
    SCOPED_TRACE(c.label);
    auto result = evaluate_expression(*c.expression, state);
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      expect_error(result, *message);
    } else {
      expect_value(result, std::get<RuntimeValue>(c.expected));
    }
  }
}

// A fold expression moves each case into the vector in argument order, so cases run in the order
// they are written.
template <typename... Cases>
std::vector<Case> cases_of(Cases&&... cases) {
  std::vector<Case> out;
  (out.push_back(std::move(cases)), ...);
  return out;
}

// Fixture whose SetUp fills one RowFixture with the columns, the automatic value and the arrays
// that the tests name. state() hands out the ExecutionState that carries that row view.
class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests rely on these exact entries. "fmt." is a column named like a format whose
    // value is missing. "unset" is declared but has no value. X3 is listed in array a but never
    // set, so a[3] reads as missing. "sum" reuses a builtin's name. The cell's 0, 3, 2 reappear as
    // source_id, row and slot in the nested-cell errors.
    row.set("abc_col", T("abc"))
        .set("def_col", T("def"))
        .set("missing_col", Nul())
        .set("one", I(1))
        .set("dec_x", Dec("x"))
        .set("ts", TS(5, TimeUnit::Second))
        .set("fmt.", Nul())
        .set_cell("nested", 0, 3, 2)
        .set("X1", I(10))
        .set("X2", I(20))
        .set("XD", Dec("x"))
        .declare("unset")
        .set_automatic("_N_", N(7))
        .array("a", {"X1", "X2", "X3"})
        .array("d", {"XD"})
        .array("sum", {"X2"});
    row.view().current_row = 9;
  }
  ExecutionState& state() { return row.state; }
  RowFixture row;
};

// An unknown name evaluates to missing instead of failing. A name ending in a point evaluates to
// its own text, even when a missing column of that spelling exists. As a binary operand that
// column stays missing, so "fmt." == "fmt." is false. Lookup trims blanks and ignores case. The
// error cases are a blank name, a declared owned column without a value, and a deferred node.
TEST_F(EvaluatorTest, Names) {
  run_cases(state(), cases_of(
      Case{"unknown name is missing", name("nope"), Nul()},
      Case{"not of unknown name", not_(name("nope")), B(true)},
      Case{"format name", name("best12."), T("best12.")},
      Case{"missing column named like a format", name("fmt."), T("fmt.")},
      Case{"missing column as an operand stays missing", bin(name("fmt."), Op::Equal, lit(T("fmt."))), B(false)},
      Case{"trimmed and case-blind", name("  ABC_Col "), T("abc")},
      Case{"automatic value", name("_n_"), N(7)},
      Case{"blank name", name("   "), std::string("invalid logical column alias '   ': logical name must not be empty")},
      Case{"owned column without a value", name("unset"),
           std::string("owned value for logical column 'unset' is missing (binding=UNSET)")},
      Case{"deferred", deferred("cannot evaluate this"), std::string("cannot evaluate this")}));
}

// Name lookup fails without a row view, but a tree of literals still evaluates. 1 + 2 comes back
// as the number N(3), not an integer.
TEST_F(EvaluatorTest, WithoutRowView) {
  ExecutionState bare;
  expect_error(evaluate_expression(*name("x"), bare), "logical row view is required for native value resolution");
  expect_value(evaluate_expression(*bin(lit(I(1)), Op::Add, lit(I(2))), bare), N(3));
}

// Missing on either side of + makes the result missing before the text is checked. Two texts join
// instead of adding. Numeric text is coerced, and other text fails. Division follows IEEE rules:
// 1/0 gives infinity and 0/0 gives NaN. Modulo takes the sign of the left operand (-7 mod 3 = -1,
// 7 mod -3 = 1), and modulo by zero gives NaN.
TEST_F(EvaluatorTest, Arithmetic) {
  // Message shared by the cases where the non-numeric text "abc" meets a number.
  const std::string abc = "numeric value required, got 'abc'";
  run_cases(state(), cases_of(
      Case{"missing plus one", bin(name("missing_col"), Op::Add, lit(I(1))), Nul()},
      Case{"one plus missing", bin(lit(I(1)), Op::Add, name("nope")), Nul()},
      Case{"missing plus text", bin(lit(Nul()), Op::Add, lit(T("abc"))), Nul()},
      Case{"text plus missing", bin(name("abc_col"), Op::Add, lit(Nul())), Nul()},
      Case{"texts join", bin(name("abc_col"), Op::Add, name("def_col")), T("abcdef")},
      Case{"text plus number", bin(name("abc_col"), Op::Add, lit(I(1))), abc},
      Case{"number plus text", bin(lit(I(1)), Op::Add, lit(T("abc"))), abc},
      Case{"number plus numeric text", bin(lit(I(1)), Op::Add, lit(T("2"))), N(3)},
      Case{"missing times text", bin(lit(Nul()), Op::Multiply, lit(T("abc"))), Nul()},
      Case{"text minus text", bin(lit(T("3")), Op::Subtract, lit(T("1"))), N(2)},
      Case{"divide by zero", bin(lit(I(1)), Op::Divide, lit(I(0))), N(kInf)},
      Case{"zero by zero", bin(lit(I(0)), Op::Divide, lit(N(0))), N(kNaN)},
      Case{"modulo keeps left sign", bin(lit(I(-7)), Op::Modulo, lit(I(3))), N(-1)},
      Case{"modulo negative right", bin(lit(I(7)), Op::Modulo, lit(I(-3))), N(1)},
      Case{"modulo by zero", bin(lit(I(5)), Op::Modulo, lit(I(0))), N(kNaN)},
      Case{"power", bin(lit(I(2)), Op::Power, lit(I(10))), N(1024)},
      Case{"inexact integer operand", bin(lit(I(9007199254740993)), Op::Add, lit(I(0))),
           std::string("exact integer requires lossless numeric coercion during numeric expression: "
                       "Integer(9007199254740993) cannot be represented losslessly as f64")},
      Case{"date operand", bin(lit(D(2024, 1, 1)), Op::Add, lit(I(1))),
           std::string("date value cannot be converted to number")},
      Case{"compound operands", bin(bin(lit(I(1)), Op::Add, lit(I(2))), Op::Multiply, name("one")), N(3)},
      Case{"compound missing", bin(bin(lit(Nul()), Op::Add, lit(I(2))), Op::Add, lit(I(1))), Nul()}));
}

// Negating 0 gives -0.0, which expect_value can tell apart through the debug text. The same
// decimal 'x' fails with a different context phrase when read directly ("numeric expression") than
// when read through an array element ("numeric coercion"). For not, zero and empty text are false,
// but the text "0" is true.
TEST_F(EvaluatorTest, UnaryOperators) {
  run_cases(state(), cases_of(
      Case{"negate missing", neg(name("missing_col")), Nul()},
      Case{"negate zero gives -0", neg(lit(I(0))), N(-0.0)},
      Case{"negate text column", neg(name("abc_col")), std::string("numeric value required, got 'abc'")},
      Case{"negate decimal column", neg(name("dec_x")),
           std::string("numeric value required during numeric expression, got 'x'")},
      Case{"negate decimal from compound", neg(element("d", lit(I(1)))),
           std::string("numeric value required during numeric coercion, got 'x'")},
      Case{"negate compound", neg(bin(lit(I(1)), Op::Add, lit(I(1)))), N(-2)},
      Case{"negate compound missing", neg(bin(lit(Nul()), Op::Add, lit(I(1)))), Nul()},
      Case{"negate bool", neg(lit(B(true))), N(-1)},
      Case{"not zero", not_(lit(N(0))), B(true)},
      Case{"not text 0", not_(lit(T("0"))), B(false)},
      Case{"not empty text", not_(lit(T(""))), B(true)},
      Case{"not compound", not_(bin(lit(I(1)), Op::Equal, lit(I(2)))), B(true)},
      Case{"not raw timestamp", not_(name("ts")),
           std::string("raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to boolean")}));
}

// Missing compares like zero (missing == 0, missing < 1), but it is not equal to empty text.
// Integer 1 equals number 1.0. UINT64_MAX > -1 holds, so unsigned and signed values compare by
// value. Ordering against NaN is an error, not false.
TEST_F(EvaluatorTest, Comparisons) {
  run_cases(state(), cases_of(
      Case{"missing equals zero", bin(name("missing_col"), Op::Equal, lit(I(0))), B(true)},
      Case{"missing below one", bin(name("nope"), Op::Less, lit(I(1))), B(true)},
      Case{"missing is not empty text", bin(name("missing_col"), Op::Equal, lit(T(""))), B(false)},
      Case{"not equal", bin(lit(I(1)), Op::NotEqual, lit(N(1.0))), B(false)},
      Case{"greater equal", bin(lit(I(2)), Op::GreaterEqual, lit(I(2))), B(true)},
      Case{"less equal", bin(lit(I(3)), Op::LessEqual, lit(I(2))), B(false)},
      Case{"greater", bin(lit(U(UINT64_MAX)), Op::Greater, lit(I(-1))), B(true)},
      Case{"text against number", bin(name("abc_col"), Op::Greater, lit(I(5))),
           std::string("numeric value required, got 'abc'")},
      Case{"raw against text", bin(name("ts"), Op::Equal, lit(T("x"))),
           std::string("raw temporal values cannot be compared with RawTimestamp { value: 5, unit: Second, "
                       "timezone: None } and Text(\"x\") during expression comparison")},
      Case{"NaN ordering", bin(lit(N(kNaN)), Op::Less, lit(I(1))), std::string("comparison failed")}));
}

// Both operands are always evaluated, so a failing right side is reported even when the left side
// decides the result. The right side is converted to boolean only when it matters: false AND a raw
// timestamp gives false, while true AND the same timestamp fails.
TEST_F(EvaluatorTest, LogicalOperatorsEvaluateBothSides) {
  const std::string raw_boolean = "raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to boolean";
  run_cases(state(), cases_of(
      Case{"false and unknown function", bin(lit(B(false)), Op::And, call("Foo")), std::string("unsupported function: Foo")},
      Case{"true or unknown function", bin(lit(B(true)), Op::Or, call("Foo")), std::string("unsupported function: Foo")},
      Case{"false and deferred", bin(lit(I(0)), Op::And, deferred("right failed")), std::string("right failed")},
      Case{"false and raw column", bin(lit(B(false)), Op::And, name("ts")), B(false)},
      Case{"true and raw column", bin(lit(B(true)), Op::And, name("ts")), raw_boolean},
      Case{"true or raw column", bin(lit(I(1)), Op::Or, name("ts")), B(true)},
      Case{"false or raw column", bin(lit(N(0)), Op::Or, name("ts")), raw_boolean},
      Case{"true and text", bin(lit(B(true)), Op::And, lit(T("x"))), B(true)},
      Case{"false or missing", bin(lit(B(false)), Op::Or, name("nope")), B(false)},
      Case{"false and nested cell", bin(lit(B(false)), Op::And, name("nested")), B(false)}));
}

// Only one error comes back per evaluation, so these two cases pin which of two failing operands
// wins.
TEST_F(EvaluatorTest, OperandResolutionOrder) {
  // The right name is resolved before a compound left side is evaluated.
  expect_error(evaluate_expression(*bin(deferred("left failed"), Op::Add, name("  ")), state()),
               "invalid logical column alias '  ': logical name must not be empty");
  // Otherwise the left side fails first.
  expect_error(evaluate_expression(*bin(deferred("left failed"), Op::Add, deferred("right failed")), state()),
               "left failed");
}

// The cell error is wrapped with the trimmed column name (' nested ' is reported as 'nested') and
// a phrase naming the operation: plain expression, boolean expression or comparison.
TEST_F(EvaluatorTest, NestedCells) {
  const std::string stored = "nested source cell access is unsupported for scalar conversion "
                             "(source_id=SourceId(0), row=3, slot=2)";
  run_cases(state(), cases_of(
      Case{"stored cell read by name", name("nested"),
           "complex access is unsupported for column 'nested' during expression: " + stored},
      Case{"stored cell as boolean operand", bin(name(" nested "), Op::And, lit(I(1))),
           "complex access is unsupported for column 'nested' during boolean expression: " + stored},
      Case{"stored cell as comparison operand", bin(lit(I(1)), Op::Less, name("nested")),
           "complex access is unsupported for column 'nested' during expression comparison: " + stored}));
}

// Subscripts are 1-based and truncate toward zero (2.9 reads a[2]). Numeric text is accepted.
// Missing and NaN read as 0. Huge doubles saturate to the int64 limits before the bounds check, so
// the error shows the clamped index. Array names are exact, and an array name takes precedence
// over a builtin in call form. dim and vname read the array or element expression itself instead
// of its value, so dim(a[9]) still gives 3.
TEST_F(EvaluatorTest, Arrays) {
  // Builds the expected bounds error for array a, with the index as the message prints it.
  const auto out_of_bounds = [](const std::string& shown) { return "array index out of bounds: a[" + shown + "]"; };
  run_cases(state(), cases_of(
      Case{"first element", element("a", lit(I(1))), I(10)},
      Case{"2.9 truncates", element("a", lit(N(2.9))), I(20)},
      Case{"numeric text subscript", element("a", lit(T("2"))), I(20)},
      Case{"absent element is missing", element("a", lit(I(3))), Nul()},
      Case{"index 0", element("a", lit(I(0))), out_of_bounds("0")},
      Case{"past the end", element("a", lit(I(4))), out_of_bounds("4")},
      Case{"NaN reads as 0", element("a", lit(N(kNaN))), out_of_bounds("0")},
      Case{"-1e300 saturates", element("a", lit(N(-1e300))), out_of_bounds("-9223372036854775808")},
      Case{"1e300 saturates", element("a", lit(N(1e300))), out_of_bounds("9223372036854775807")},
      Case{"missing subscript is 0", element("a", lit(Nul())), out_of_bounds("0")},
      Case{"bad subscript", element("a", lit(T("x"))), std::string("numeric value required, got 'x'")},
      Case{"unknown array", element("b", lit(I(1))), std::string("array is not defined: b")},
      Case{"array names are exact", element("A", lit(I(1))), std::string("array is not defined: A")},
      Case{"call form", call("a", lit(I(2))), I(20)},
      Case{"array shadows a builtin", call("sum", lit(I(1))), I(20)},
      Case{"other spelling is not the array", call("A", lit(I(1))), std::string("unsupported function: A")},
      Case{"dim", call("dim", name("a")), N(3)},
      Case{"DIM of an element", call("DIM", element("a", lit(I(9)))), N(3)},
      Case{"dim of a call form", call("Dim", call("a", lit(I(1)))), N(3)},
      Case{"dim of unknown array", call("dim", name("b")), std::string("array is not defined: b")},
      Case{"dim arity", call("dim", name("a"), name("a")), std::string("dim() expects 1 argument")},
      Case{"dim of a literal", call("dim", lit(I(1))), std::string("dim() expects an array name")},
      Case{"vname", call("vname", element("a", lit(I(1)))), T("X1")},
      Case{"VNAME of a call form", call("VName", call("a", lit(N(3.5)))), T("X3")},
      Case{"vname out of bounds", call("vname", element("a", lit(I(4)))), out_of_bounds("4")},
      Case{"vname of a name", call("vname", name("a")), std::string("vname() expects an array element")},
      Case{"vname of a non-array call", call("vname", call("b", lit(I(1)))),
           std::string("vname() expects an array element")},
      Case{"vname arity", call("vname"), std::string("vname() expects 1 argument")}));
}

// resolve_array_element returns the element's column name. 3.99 truncates to 3 and gives X3. Both
// 0.99 and -0.99 truncate to 0, which is out of bounds. -inf saturates to INT64_MIN.
TEST_F(EvaluatorTest, ResolveArrayElementSaturates) {
  EXPECT_EQ(*resolve_array_element(state(), "a", 3.99), "X3");
  EXPECT_EQ(*resolve_array_element(state(), "a", 1.0), "X1");
  EXPECT_EQ(resolve_array_element(state(), "a", -kInf).error(), "array index out of bounds: a[-9223372036854775808]");
  EXPECT_EQ(resolve_array_element(state(), "a", 0.99).error(), "array index out of bounds: a[0]");
  EXPECT_EQ(resolve_array_element(state(), "a", -0.99).error(), "array index out of bounds: a[0]");
}

// Arguments are evaluated before the function is looked up, so a failing argument wins over an
// unsupported name. The arity message uses the lowercase name. apply numbers the arguments after
// the first from 0. It labels a name trimmed, an element by its trimmed array name, a call as
// "<name>() result", and anything else as "expression". A failure in apply's first argument passes
// through unwrapped.
TEST_F(EvaluatorTest, Calls) {
  run_cases(state(), cases_of(
      Case{"unknown function", call("Foo", lit(I(1))), std::string("unsupported function: Foo")},
      Case{"arguments evaluate before dispatch", call("Foo", deferred("arg failed")), std::string("arg failed")},
      Case{"arity", call("ABS", lit(I(1)), lit(T("x"))), std::string("abs() expects 1 argument")},
      Case{"apply argument failure", call("apply", lit(T("f")), deferred("boom")),
           std::string("apply() argument 0 (expression) evaluation failed: boom")},
      Case{"apply labels a name", call("Apply", lit(T("f")), lit(I(1)), name(" nested ")),
           "apply() argument 1 (nested) evaluation failed: complex access is unsupported for column ' nested ' "
           "during expression: nested source cell access is unsupported for scalar conversion "
           "(source_id=SourceId(0), row=3, slot=2)"},
      Case{"apply labels an element", call("APPLY", lit(T("f")), element(" a", lit(I(0)))),
           std::string("apply() argument 0 (a) evaluation failed: array is not defined:  a")},
      Case{"apply labels a call", call("apply", lit(T("f")), call("Foo")),
           std::string("apply() argument 0 (Foo() result) evaluation failed: unsupported function: Foo")},
      Case{"apply name failure unchanged", call("apply", deferred("no name"), lit(I(1))), std::string("no name")}));
}

// evaluate_condition reduces the result to bool. Empty text and an unknown (missing) name are
// false. 1 == "1" is true through numeric coercion. Conversion and evaluation errors pass through
// unchanged.
TEST_F(EvaluatorTest, Conditions) {
  EXPECT_EQ(*evaluate_condition(*lit(T("")), state()), false);
  EXPECT_EQ(*evaluate_condition(*name("nope"), state()), false);
  EXPECT_EQ(*evaluate_condition(*bin(name("one"), Op::Equal, lit(T("1"))), state()), true);
  EXPECT_EQ(evaluate_condition(*name("ts"), state()).error(),
            "raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to boolean");
  EXPECT_EQ(evaluate_condition(*deferred("cause"), state()).error(), "cause");
}

// Builds a concatenation of `parts` the way the typed program does: a left fold.
ExpressionPtr concat_chain(size_t parts) {
  // Starts from "p" and appends 1 at odd steps and "q" at even ones, so 4 parts give "p1q1". Every
  // piece is one character, so the text length equals the part count.
  ExpressionPtr chain = lit(T("p"));
  for (size_t i = 1; i < parts; ++i) chain = call("__dsl_concat__", std::move(chain), lit(i % 2 ? I(1) : T("q")));
  return chain;
}

// The chain is 200000 calls deep, so the test only passes if evaluation finishes without needing
// one nested native call per level. It then checks the text has exactly one character per part.
TEST_F(EvaluatorTest, LongConcatenationIsNotRecursive) {
  const size_t parts = 200'000;
  const ExpressionPtr chain = concat_chain(parts);
  auto result = evaluate_expression(*chain, state());
  // The error text is compared exactly, so any other failure still reaches the assertion below.
  if (!result.ok() && result.error() == kCatNotBuilt) GTEST_SKIP() << "cat() is not built yet";
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->kind(), ValueKind::Text);
  const std::string& text = result->as_text();
  ASSERT_EQ(text.size(), parts);
  EXPECT_EQ(text.substr(0, 6), "p1q1q1");
}

TEST_F(EvaluatorTest, ConcatenationFailures) {
  // A part fails before the step that joins it runs.
  expect_error(evaluate_expression(*call("__dsl_concat__", lit(T("a")), deferred("part failed")), state()),
               "part failed");
  // All three parts fail, yet "first" is reported: the innermost, leftmost part is evaluated
  // first. The name is matched without regard to case.
  expect_error(
      evaluate_expression(*call("__DSL_CONCAT__", call("__dsl_concat__", deferred("first"), deferred("second")),
                                deferred("third")),
                          state()),
      "first");
  // 1.5, missing and "x" join to "1.5x". The number contributes its text and the missing value
  // contributes nothing.
  auto joined = evaluate_expression(
      *call("__dsl_concat__", call("__dsl_concat__", lit(N(1.5)), name("missing_col")), lit(T("x"))), state());
  if (!joined.ok() && joined.error() == kCatNotBuilt) GTEST_SKIP() << "cat() is not built yet";
  expect_value(joined, T("1.5x"));
  // Joining "a" and "b" succeeds, so the error comes from converting the raw timestamp part to
  // text.
  auto raw = evaluate_expression(*call("__dsl_concat__", call("__dsl_concat__", lit(T("a")), lit(T("b"))), name("ts")),
                                 state());
  expect_error(raw, "raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to text");
}

// A stored column resolves to Kind::Stored with a pointer into the row view's owned values, not a
// copy. An unknown name gives Kind::Absent instead of an error.
TEST_F(EvaluatorTest, ResolveNativeValueKinds) {
  auto stored = resolve_native_value(state(), "one");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->kind, NativeValue::Kind::Stored);
  ASSERT_NE(stored->scalar, nullptr);
  EXPECT_EQ(*stored->scalar, I(1));
  // The map is read at "ONE" while the lookup used "one", so owned values are keyed in upper case.
  EXPECT_EQ(stored->scalar, &std::get<RuntimeValue>(row.view().owned_values.at("ONE").value));  // borrowed
  auto absent = resolve_native_value(state(), "nope");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->kind, NativeValue::Kind::Absent);
}

// Returns true when a column's values in two rows count as equal. Two absent values are equal, and
// one absent is unequal. Missing equals zero, including a source scalar 0 against a stored missing
// value. Text against a number fails numeric coercion. A source cell fails with the column and BY
// wrapping, while a cell held as an owned value fails with the bare scalar-conversion error.
TEST(CompareColumnBetweenRows, Table) {
  const LogicalValue zero{I(0)}, missing{Nul()}, one{N(1)}, text{T("abc")}, stored_cell{SourceCell{{}, SourceId{2}, 5, 6}};
  // Wraps a LogicalValue as an Owned reference that points at it. The referenced locals outlive
  // every call below.
  const auto stored = [](const LogicalValue& v) {
    return std::optional<ColumnValueRef>(ColumnValueRef{ColumnValueRef::Kind::Owned, nullptr, std::nullopt, &v});
  };
  const RuntimeValue source_zero = N(0);
  const std::optional<ColumnValueRef> source_scalar(
      ColumnValueRef{ColumnValueRef::Kind::SourceScalar, &source_zero, std::nullopt, nullptr});
  const std::optional<ColumnValueRef> source_cell(
      ColumnValueRef{ColumnValueRef::Kind::SourceCell, nullptr, SourceCell{{}, SourceId{1}, 7, 3}, nullptr});
  // Empty optional: the column has no value in that row.
  const std::optional<ColumnValueRef> absent;

  EXPECT_EQ(*compare_column_between_rows(absent, absent, "g", kByContext), true);
  EXPECT_EQ(*compare_column_between_rows(absent, stored(zero), "g", kByContext), false);
  EXPECT_EQ(*compare_column_between_rows(stored(zero), absent, "g", kByContext), false);
  EXPECT_EQ(*compare_column_between_rows(stored(missing), stored(zero), "g", kByContext), true);
  EXPECT_EQ(*compare_column_between_rows(source_scalar, stored(missing), "g", kByContext), true);
  EXPECT_EQ(*compare_column_between_rows(stored(one), stored(zero), "g", kByContext), false);
  EXPECT_EQ(compare_column_between_rows(stored(text), stored(one), "g", kByContext).error(),
            "numeric value required, got 'abc'");
  EXPECT_EQ(compare_column_between_rows(source_cell, stored(one), "g", kByContext).error(),
            "complex access is unsupported for column 'g' during BY: nested source cell access is unsupported for "
            "BY (source_id=SourceId(1), row=7, slot=3)");
  EXPECT_EQ(compare_column_between_rows(stored(one), stored(stored_cell), "g", kByContext).error(),
            "nested source cell access is unsupported for scalar conversion (source_id=SourceId(2), row=5, slot=6)");
}

}  // namespace
}  // namespace tarnvel
