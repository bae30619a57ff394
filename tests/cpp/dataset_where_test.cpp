// Dataset WHERE= over a row view of owned and automatic values.
#include <gtest/gtest.h>

#include "expressions/evaluator.h"
#include "row_view_fixture.h"
#include "value_test_support.h"

namespace tarnvel {
namespace {

using namespace test;
using W = WhereComparisonOperator;

// Builds a single comparison leaf. The column name is passed exactly as written, with no trimming
// here.
WhereExpression cmp(std::string column, W op, RuntimeValue value) {
  return WhereExpression{WhereComparison{std::move(column), op, std::move(value)}};
}
// With negated set the test is true for non-null values, as the empty-text cases show.
WhereExpression is_null(std::string column, bool negated = false) {
  return WhereExpression{WhereNull{std::move(column), negated}};
}
// The fold pushes operands in argument order. That order matters because the evaluator stops
// early. With no operands it builds an empty And or Or.
template <typename... Operands>
WhereExpression logical(WhereLogicalOperator op, Operands... operands) {
  WhereLogical node{op, {}};
  (node.operands.push_back(std::move(operands)), ...);
  return WhereExpression{std::move(node)};
}
// WhereNot owns its operand through a unique_ptr, so the operand is moved onto the heap.
WhereExpression negate(WhereExpression operand) {
  return WhereExpression{WhereNot{std::make_unique<WhereExpression>(std::move(operand))}};
}

struct Case {
  const char* label;
  WhereExpression where;
  // Holds the expected boolean, or the exact error text the evaluation must return.
  std::variant<bool, std::string> expected;
};

// std::initializer_list only gives const elements, so each Case is pushed from the pack by move,
// in argument order.
template <typename... Cases>
std::vector<Case> cases_of(Cases&&... cases) {
  std::vector<Case> out;
  (out.push_back(std::move(cases)), ...);
  return out;
}

// The row holds a null "m", empty text "e", text "t", a number, a raw timestamp in seconds, a
// stored cell "stored" (source 0, row 1, slot 2 in the expected errors) and an automatic value
// "flag". No case names "gone", so it stands for a column the view cannot see.
TEST(DatasetWhere, Cases) {
  RowFixture row;
  row.set("m", Nul())
      .set("e", T(""))
      .set("t", T("abc"))
      .set("n", N(2.5))
      .set("ts", TS(5, TimeUnit::Second))
      .set_cell("stored", 0, 1, 2)
      .set_automatic("flag", B(true));
  row.view().current_row = 8;
  const LogicalRowView& view = row.view();
  // Every reference to "gone" must give this exact error, whether it is compared, null-tested or
  // wrapped in a Not.
  const std::string hidden = "column 'gone' is not visible during dataset WHERE=";
  const auto And = WhereLogicalOperator::And;
  const auto Or = WhereLogicalOperator::Or;

  // Missing compares as zero or false against numbers but not as empty text. Text compared with a
  // number needs a numeric value, even for =. The column " T " reaches "t", so names are trimmed
  // and matched without regard to case. And and Or go left to right and stop at the first deciding
  // operand, so "gone" after it is never looked up. An empty And is true and an empty Or is false.
  const auto cases = cases_of(
      Case{"missing = 0", cmp("m", W::Eq, I(0)), true},
      Case{"missing == false", cmp("m", W::EqEq, B(false)), true},
      Case{"missing < 1", cmp("m", W::Less, N(1)), true},
      Case{"missing = empty text", cmp("m", W::Eq, T("")), false},
      Case{"missing != empty text", cmp("m", W::NotEq, T("")), true},
      Case{"null test on missing", is_null("m"), true},
      Case{"null test on empty text", is_null("e"), false},
      Case{"negated null test on empty text", is_null("e", true), true},
      Case{"text > 5", cmp("t", W::Greater, I(5)), std::string("numeric value required, got 'abc'")},
      Case{"text = 5", cmp("t", W::Eq, I(5)), std::string("numeric value required, got 'abc'")},
      Case{"text = text", cmp(" T ", W::Eq, T("abc")), true},
      Case{">= and <=", logical(And, cmp("n", W::GreaterEq, N(2.5)), cmp("n", W::LessEq, U(3))), true},
      Case{"> unsigned", cmp("n", W::Greater, U(3)), false},
      Case{"automatic value", cmp("flag", W::Eq, I(1)), true},
      Case{"hidden column", cmp("gone", W::Eq, I(1)), hidden},
      Case{"null test on hidden column", is_null("gone"), hidden},
      Case{"and stops at false", logical(And, cmp("n", W::Eq, I(0)), cmp("gone", W::Eq, I(1))), false},
      Case{"or stops at true", logical(Or, cmp("n", W::Eq, N(2.5)), cmp("gone", W::Eq, I(1))), true},
      Case{"or goes on after false", logical(Or, cmp("n", W::Eq, I(0)), cmp("gone", W::Eq, I(1))), hidden},
      Case{"empty and", logical(And), true},
      Case{"empty or", logical(Or), false},
      Case{"not", negate(is_null("m")), false},
      Case{"not passes failures", negate(is_null("gone")), hidden},
      Case{"raw timestamp against text", cmp("ts", W::Eq, T("x")),
           std::string("raw temporal values cannot be compared with RawTimestamp { value: 5, unit: Second, "
                       "timezone: None } and Text(\"x\") during dataset WHERE=")},
      Case{"stored cell compared", cmp("stored", W::Eq, I(1)),
           std::string("complex access is unsupported for column 'stored' during dataset WHERE=: nested source cell "
                       "access is unsupported for scalar conversion (source_id=SourceId(0), row=1, slot=2)")},
      Case{"stored cell null test", is_null("stored"),
           std::string("complex access is unsupported for column 'stored' during dataset WHERE=: nested source cell "
                       "access is unsupported for dataset WHERE= (source_id=SourceId(0), row=1, slot=2)")},
      Case{"blank column name", is_null(" "),
           std::string("invalid logical column alias ' ': logical name must not be empty")});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = evaluate_dataset_where(c.where, view);
    // ASSERT_FALSE stops the case before error() is read on a result that succeeded.
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *message);
    } else {
      // The error text is streamed only when the assertion fails, to show why evaluation failed.
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, std::get<bool>(c.expected));
    }
  }
}

}  // namespace
}  // namespace tarnvel
